// The mounts of one vornfs run: what the --mount texts named, made in order
// and undone in reverse order before the process ends.
//
// Each kind is one small mount function in a table (mounts.cpp). A mount
// function builds its stack (an image file, a flash mount under it, the
// file system on top) through the mount_context, which records every step's
// undo: closing handles, releasing mounts (a type's detach writes its
// caches back), syncing and closing image files, destroying keys. Undo runs
// at unmount_all, on success and on failure alike.
//
// Framework state is touched only on the thread that runs the command (the
// tool's worker). Mount arguments live in the context until every mount is
// gone.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/verr.h"
#include "core/vobj.h"
#include "tools/vornfs/mount_text.h"

// One mount the user named.
struct vornfs_mounted {
  std::string path;         // the mount path
  std::string kind;         // its kind
  vhandle mount = nullptr;  // the mount that the tool's commands address (the database for sqlite)
  std::string image;        // rom: the unified path of the image file
  bool read_only = false;   // ro, or an image that may not be written: writes are refused
};

// What a mount function builds with.
class mount_context {
 public:
  // Records an undo step; steps run in reverse order. what names the step
  // in an error line when the undo reports a failure.
  void on_unmount(std::string what, std::function<verr_t()> undo);
  // Keeps a mount argument (or anything else) alive until every mount is gone.
  template <typename T>
  T* keep() {
    auto p = std::make_shared<T>();
    kept_.push_back(p);
    return p.get();
  }
  // A fresh path for a mount the user does not address (a flash under a
  // file system), below "/.vornfs/".
  std::string hidden_path();
  // Mounts the registered type at path with arg and records its release.
  // 0 with the mount in *out, or the mount's code.
  verr_t mount_type(const char* type, const std::string& path, void* arg, vhandle* out);
  // Records the release of a mount made elsewhere (the caller's reference).
  void keep_mount(const std::string& path, vhandle mount);
  // Opens a path of the unified file system and records its close.
  verr_t open(const std::string& path, uint32_t mode, vhandle* out);
  // Whether a mount of this run failed (undo steps that remove what the run
  // created ask this).
  bool failed() const { return failed_; }

 private:
  friend class vornfs_mounts;
  struct step {
    std::string what;
    std::function<verr_t()> undo;
  };
  std::vector<step> steps_;
  std::vector<std::shared_ptr<void>> kept_;
  unsigned hidden_ = 0;
  bool failed_ = false;
};

// A kind's mount function: builds the stack for text and sets out->mount.
// 0, or a code with a reason in *why.
using mount_fn = verr_t (*)(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);

verr_t mount_flash(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);
verr_t mount_fat(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);
verr_t mount_lfs(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);
verr_t mount_sqlite(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);
verr_t mount_rom(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);
verr_t mount_http(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why);

class vornfs_mounts {
 public:
  vornfs_mounts() = default;
  ~vornfs_mounts() { unmount_all(); }
  vornfs_mounts(const vornfs_mounts&) = delete;
  vornfs_mounts& operator=(const vornfs_mounts&) = delete;

  // Checks the options against the kind and mounts. 0, or the code (the
  // error line is written here; steps already made stay for unmount_all).
  verr_t mount(const mount_text& text);
  // Undoes every step in reverse order; writes an error line per failed
  // step. 0, or the first failure's code.
  verr_t unmount_all();

  // The user's mount that holds the unified path (the longest mount path
  // that is a prefix of it at a '/' boundary), or none.
  const vornfs_mounted* find(std::string_view path) const;

 private:
  mount_context ctx_;
  std::vector<vornfs_mounted> mounted_;
};
