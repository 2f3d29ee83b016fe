// Places: the paths a vornfs command names, on either side. An argument
// that begins with "::" is a path of the unified file system ("::/lfs/a"
// is "/lfs/a"); any other is a host path, relative to the working
// directory. The commands work on places only, so every command works the
// same between host and framework in either direction.
//
// Host places go through the platform's host-file record with no root (the
// user names their own files); unified places through vufs. Both report
// framework codes. The unified side smooths two things of the types over:
// a remove that takes empty parent directories along gives them back (the
// command removed one entry, not its directory), and a rename reaches the
// serving type's own rename when both paths are on one mount.
//
// Runs on the tool's worker thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"

struct vhost_stream;

struct place {
  bool unified = false;
  std::string path;  // the vufs path ("/lfs/a") or the host path
  // As the user writes it ("::/lfs/a" or "a").
  std::string shown() const { return unified ? "::" + path : path; }
};

place place_of(std::string_view arg);
// Whether a and b name one entry: the same mount and the same path inside
// it (mount paths compare without case, a type's own names exactly), or
// the same host path text.
bool place_same(const place& a, const place& b);
// Whether a mount serves the unified path (so a new mount there would
// never be reached).
bool place_served(const std::string& path);
// Marks the mount that serves path as read only: mkdir, remove, rename and
// open_write on places it serves fail with -39 before they reach it.
void place_mark_read_only(const std::string& path);
// Whether the unified path is served by a mount marked read only.
bool place_read_only(const std::string& path);
// The place of name inside directory dir.
place place_child(const place& dir, std::string_view name);
// A name as the side of `from` spells it in paths, spelled for the side of
// `to`: unified paths and listings carry ',', ';' and '%' escaped
// (fs/vufs_escape.h), host paths the name itself.
std::string place_name_across(std::string_view name, const place& from, const place& to);
// The last component of the path (trailing slashes ignored).
std::string place_name(const place& p);
// The directory that holds p, or p itself when it has no parent part.
place place_parent(const place& p);

// The mode that opens the unified path for reading (shared), on any type.
uint32_t place_read_mode(const std::string& path);

// Splits a host path into its directory (ending in '/'; "./" for a bare
// name) and the name after it.
void host_dir_split(const std::string& path, std::string* dir, std::string* name);

struct place_entry {
  std::string name;
  vufs_attr attr;
};

// Attributes. A node of the mount tree that no mount serves ("::/") is a
// directory. 0, -27, or the side's code.
verr_t place_stat(const place& p, vufs_attr* out);
// The entries of a directory without "." and "..", sorted by name. 0 or a
// code (-17 never: a file gives -40).
verr_t place_list(const place& p, std::vector<place_entry>* out);
// The bytes still free on the mount that serves the unified place, when
// its type reports its capacity: true with *free set, else false.
bool place_free_bytes(const place& p, uint64_t* free);
// Makes one directory; its parent must exist. 0, -18 when p exists, or a code.
verr_t place_mkdir(const place& p);
// Removes a file or an empty directory. 0 or a code.
verr_t place_remove(const place& p);
// Renames within one host or one mount: 0, -40 when the two places are on
// different sides or mounts (or the type cannot rename), or a code.
verr_t place_rename(const place& from, const place& to);

// A file open for reading or writing on either side.
class place_file {
 public:
  place_file() = default;
  ~place_file() { close(); }
  place_file(const place_file&) = delete;
  place_file& operator=(const place_file&) = delete;

  // Opens for reading, or creates/replaces for writing. 0 or a code.
  verr_t open_read(const place& p);
  verr_t open_write(const place& p);
  // Up to *len bytes; *len becomes the count (0 at the end). 0 or a code.
  verr_t read(void* buf, uint32_t* len);
  // All len bytes, or a code.
  verr_t write(const void* buf, uint32_t len);
  // Writer: cuts the file at what was written (where the side can), writes
  // everything back and closes. 0 or the first failure. Readers just close.
  verr_t finish();
  void close();

 private:
  bool unified_ = false;
  bool writer_ = false;
  vhandle file_ = nullptr;      // unified side
  vhost_stream* host_ = nullptr;  // host side
  uint64_t written_ = 0;
};
