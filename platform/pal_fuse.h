// Serving a tree of files to the Linux kernel through FUSE (libfuse 3).
//
// The caller describes its tree with a pal_fuse_ops table in framework
// terms: paths relative to the served root ("/" is the root, names as the
// kernel spells them), file handles as 64-bit numbers of the caller's own,
// results as framework codes. This module maps every code to an errno value
// in one table (pal_fuse_errno), builds the kernel's attributes (owner: the
// serving process; modes 0755 for directories, 0644 for files, no write
// bits on a read-only mount) and runs libfuse's multi-threaded loop: the
// callbacks run on several threads at once, so the table's functions must
// be thread-safe.
//
// Modes, owners and times that programs set (chmod, chown, utimensat, as
// cp -a and touch do) are accepted and not kept: the volume has nothing to
// keep them in, and its own times stand.
//
// Stopping: the loop ends when the directory is unmounted (fusermount3 -u,
// umount), or when run()'s stop test says so: the session ends, the
// connection is aborted where the FUSE control file system allows (waiting
// requests fail at once), and the loop's thread is woken with SIGUSR1 (an
// empty handler) until the loop has returned, so an idle mount whose files
// are still open ends too; unmount() then takes the directory away. Built
// without libfuse, every entry point fails with -40 and
// pal_fuse_available says why.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/verr.h"

struct pal_fuse_attr {
  bool dir = false;
  uint64_t size = 0;
  uint32_t mtime = 0;  // seconds since 1970
  uint32_t atime = 0;  // 0: the modification time
  uint32_t ctime = 0;  // 0: the modification time
};

// Called once per directory entry; false when the kernel's buffer is full.
using pal_fuse_fill_fn = bool (*)(void* fill_ctx, const char* name, const pal_fuse_attr& attr);

// Open flags the table sees.
constexpr uint32_t PAL_FUSE_WRITE = 0x1;  // opened for writing (also read-write)
constexpr uint32_t PAL_FUSE_EXCL = 0x2;   // create: the file must not exist

struct pal_fuse_ops {
  void* user = nullptr;
  // fh is the handle when the kernel asks about an open file, else 0.
  verr_t (*getattr)(void* user, const char* path, uint64_t fh, pal_fuse_attr* out) = nullptr;
  verr_t (*readdir)(void* user, const char* path, pal_fuse_fill_fn fill, void* fill_ctx) = nullptr;
  verr_t (*open)(void* user, const char* path, uint32_t flags, uint64_t* fh) = nullptr;
  verr_t (*create)(void* user, const char* path, uint32_t flags, uint64_t* fh) = nullptr;
  // Reads up to *len bytes at off (fewer only at the end); *len becomes the count.
  verr_t (*read)(void* user, uint64_t fh, void* buf, uint32_t* len, uint64_t off) = nullptr;
  // Writes all len bytes at off, or fails.
  verr_t (*write)(void* user, uint64_t fh, const void* buf, uint32_t len, uint64_t off) = nullptr;
  // fh is 0 when the file is not open.
  verr_t (*truncate)(void* user, const char* path, uint64_t fh, uint64_t size) = nullptr;
  // A close of one descriptor (flush) or fsync: written data reaches the volume.
  verr_t (*flush)(void* user, uint64_t fh) = nullptr;
  // The last descriptor of an open went; nobody hears this result.
  void (*release)(void* user, uint64_t fh) = nullptr;
  verr_t (*mkdir)(void* user, const char* path) = nullptr;
  verr_t (*rmdir)(void* user, const char* path) = nullptr;
  verr_t (*unlink)(void* user, const char* path) = nullptr;
  // noreplace: fail with -18 when to exists.
  verr_t (*rename)(void* user, const char* from, const char* to, bool noreplace) = nullptr;
  verr_t (*statfs)(void* user, uint64_t* total, uint64_t* free) = nullptr;
};

struct pal_fuse_config {
  std::string dir;                   // the mount point
  std::string fsname;                // shown as the source in the mount table
  bool read_only = false;            // mount read-only (the kernel refuses writes with EROFS)
  bool debug = false;                // libfuse's request log on standard error
  std::vector<std::string> options;  // -o option texts, passed to libfuse as given
};

// The errno value for a framework code (EIO for codes without their own).
int pal_fuse_errno(verr_t code);

// Whether FUSE can be used here: 0, or -40 with the reason in *why (built
// without libfuse, /dev/fuse missing or not usable, fusermount3 missing for
// a user other than root).
verr_t pal_fuse_available(std::string* why);

// Whether dir can be a mount point: 0; -27 missing; -40 not a directory;
// -33 not empty; or the system's code.
verr_t pal_fuse_dir_check(const std::string& dir);

class pal_fuse_session {
 public:
  pal_fuse_session();
  ~pal_fuse_session();
  pal_fuse_session(const pal_fuse_session&) = delete;
  pal_fuse_session& operator=(const pal_fuse_session&) = delete;

  // Mounts the tree at cfg.dir. 0, or a code with the reason in *why. ops
  // must stay valid until the session is destroyed.
  verr_t mount(const pal_fuse_config& cfg, const pal_fuse_ops* ops, std::string* why);
  // Serves requests until the directory is unmounted, or stop() is called,
  // or should_stop (polled every 50 ms on a thread of its own, when given)
  // returns true. 0, or the loop's failure.
  verr_t run(bool (*should_stop)(void*) = nullptr, void* stop_ctx = nullptr);
  // Ends the session and aborts its connection where allowed; run() wakes
  // its loop after it. Any thread, any number of times.
  void stop();
  // Unmounts the directory (when still mounted) and frees the session.
  void unmount();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Detaching from the terminal for a server that runs in the background.
// pal_daemon_begin forks before any thread starts: the parent waits until
// the child reports and exits with what it reports (or with the child's
// own exit status when the child ends first); only the child returns, as a
// new session. The child calls pal_daemon_ready once it serves (or has
// failed): then standard input, output and error go to /dev/null, after a
// failure the parent ends with status 1. Without a begin, ready does
// nothing. pal_daemon_begin returns false when the fork fails.
bool pal_daemon_begin();
void pal_daemon_ready(bool ok);
