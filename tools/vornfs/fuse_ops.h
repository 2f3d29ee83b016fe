// The file operations of `vornfs mount`: a directory of the unified file
// system served to the kernel through the table of platform/pal_fuse.h.
//
// Paths the kernel gives ("/a/b") become unified paths below the served
// root, each name escaped as listings spell it (fs/vufs_escape.h); listed
// names go back unescaped. Codes of the storage engines (-100 and below)
// become the framework's nearest code first (no space, exists, not empty),
// so programs see ENOSPC, EEXIST, ENOTEMPTY rather than EIO.
//
// Open files: every path open through the mount has one node holding one
// file of the unified file system, shared by all the kernel's opens of that
// path (a FAT volume opens a file for writing only once). The node's lock
// orders its transfers, each a seek and a read or write; a writer's open
// upgrades a node opened for reading. A remove or rename of an open path
// closes the node's file first (the volumes refuse to move open files) and
// the node opens it again, at its new path, at its next transfer. close
// (flush) and fsync write the file back and report failure to the program;
// the last release closes it, and a failure there (nobody left to hear it)
// is reported with an error line and counted in failures().
//
// Lock order: a node's lock, then the volume's lock (nodes by path and id).
// The last release closes the file under both, so that a new open of the
// path finds it closed.
// Thread-safe: the callbacks run on libfuse's threads at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/verr.h"
#include "core/vobj.h"
#include "platform/pal_fuse.h"

class fuse_volume {
 public:
  // root: the unified path served (a directory); kind: the vornfs kind of
  // the mount that serves it (for its engine codes).
  fuse_volume(std::string root, std::string kind, bool read_only);
  ~fuse_volume();
  fuse_volume(const fuse_volume&) = delete;
  fuse_volume& operator=(const fuse_volume&) = delete;

  const pal_fuse_ops* ops() const { return &ops_; }
  // Closes the files still open (once the loop has ended): 0 or the first
  // failure, each reported.
  verr_t close_all();
  // How many write-backs failed where no program could hear it.
  unsigned failures() const { return failures_.load(); }

  // The operations, as the table calls them (public for the table only).
  struct node;
  verr_t getattr(const char* path, uint64_t fh, pal_fuse_attr* out);
  verr_t readdir(const char* path, pal_fuse_fill_fn fill, void* fill_ctx);
  verr_t open(const char* path, uint32_t flags, bool create, uint64_t* fh);
  verr_t read(uint64_t fh, void* buf, uint32_t* len, uint64_t off);
  verr_t write(uint64_t fh, const void* buf, uint32_t len, uint64_t off);
  verr_t truncate(const char* path, uint64_t fh, uint64_t size);
  verr_t flush(uint64_t fh);
  void release(uint64_t fh);
  verr_t mkdir(const char* path);
  verr_t rmdir(const char* path);
  verr_t unlink(const char* path);
  verr_t rename(const char* from, const char* to, bool noreplace);
  verr_t statfs(uint64_t* total, uint64_t* free);

 private:
  std::string unified(const char* path) const;
  verr_t code(verr_t rc) const;
  std::shared_ptr<node> by_fh(uint64_t fh);
  std::shared_ptr<node> by_path(const std::string& path);
  // With n's lock held: n's file open (for writing when asked).
  verr_t ensure_open(node& n, bool write, uint32_t create_mode);
  // With n's lock held (the volume's may be held too): closes n's file;
  // failures of a writer are reported.
  verr_t close_file(node& n, const char* why);
  verr_t remove_entry(const std::string& path);

  std::string root_;
  std::string kind_;
  bool read_only_;
  pal_fuse_ops ops_;
  std::mutex lock_;  // guards the two maps and every node's path and opens
  std::map<std::string, std::shared_ptr<node>> paths_;
  std::map<uint64_t, std::shared_ptr<node>> ids_;
  uint64_t next_id_ = 1;
  std::atomic<unsigned> failures_{0};
};
