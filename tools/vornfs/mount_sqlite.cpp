// Kind "sqlite": one database, either in one file of the unified file
// system (::/PATH: a record-mode flash mount, or a file of a littlefs or FAT
// mount; journal=PATH names its journal file) or a database file of the host
// (path mode: the host directory is mounted at the mount path and the
// journal sits beside the database, as SQLite keeps it).
#include "fs/fshost.h"
#include "fs/vufs.h"
#include "platform/pal_blockfile.h"
#include "platform/pal_hostfs.h"
#include "storage/fssqlite.h"
#include "tools/vornfs/mounts.h"
#include "tools/vornfs/places.h"

namespace {

constexpr size_t kNameMax = 31;               // longest database name in path mode
constexpr const char* kDirDatabase = "main.db";  // the database of a directory source
constexpr uint32_t kFileMode = VUFS_READ | VUFS_WRITE | VUFS_CREATE | VUFS_SHARE_READ | VUFS_SHARE_WRITE;

verr_t single_file(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  auto* arg = ctx.keep<vsqlite_arg>();
  out->read_only = place_read_only(text.source.substr(2));
  if (verr_t rc = ctx.open(text.source.substr(2), kFileMode, &arg->file); rc != 0) {
    *why = "cannot open the database file " + text.source;
    return rc;
  }
  if (text.opt.given & MOUNT_OPT_JOURNAL) {
    if (!text.opt.journal.starts_with("::")) {
      *why = "the journal of a database in the unified file system is a ::/PATH too";
      return VERR_INVAL;
    }
    if (verr_t rc = ctx.open(text.opt.journal.substr(2), kFileMode, &arg->journal); rc != 0) {
      *why = "cannot open the journal file " + text.opt.journal;
      return rc;
    }
  }
  if (verr_t rc = ctx.mount_type("fssqlite", text.path, arg, &out->mount); rc != 0) {
    *why = rc == VERR_NOTSUP ? "a database needs a record-mode flash or a file, not a raw flash"
                             : "cannot open the database on " + text.source;
    return rc;
  }
  return 0;
}

// Splits the host source into its directory (ending in '/') and the
// database name.
verr_t host_place(const std::string& source, std::string* dir, std::string* name, std::string* why) {
  vufs_attr a{};
  const verr_t rc = vhost_posix_ops()->stat(nullptr, source.c_str(), &a);
  if (rc == 0 && (a.flags & VUFS_ATTR_DIR)) {
    *dir = source.back() == '/' ? source : source + "/";
    *name = kDirDatabase;
    return 0;
  }
  if (rc != 0 && rc != VERR_NOTFOUND) {
    *why = "cannot reach " + source;
    return rc;
  }
  host_dir_split(source, dir, name);
  if (name->empty() || name->size() > kNameMax) {
    *why = "the database name must have 1 to 31 characters";
    return VERR_INVAL;
  }
  vufs_attr d{};
  if (vhost_posix_ops()->stat(nullptr, dir->c_str(), &d) != 0 || !(d.flags & VUFS_ATTR_DIR)) {
    *why = "the directory " + *dir + " does not exist";
    return VERR_NOTFOUND;
  }
  return 0;
}

// Locks the host database file for the run, as an image is locked: another
// process that has it (a vornfs run, SQLite's own shell inside a
// transaction) makes the mount fail at once, and a file that may not be
// written is locked shared and the mount read only. A file made here is
// removed again when the run's mounts fail.
verr_t lock_host_database(mount_context& ctx, const std::string& file, vornfs_mounted* out, std::string* why) {
  int fd = -1;
  bool created = false;
  verr_t rc = pal_blockfile_open(file.c_str(), true, &fd, &created);
  if (rc == VERR_ACCESS && pal_blockfile_open_as(file.c_str(), pal_blockfile_access::read_only, &fd) == 0) {
    out->read_only = true;
    rc = 0;
  }
  if (rc != 0) {
    *why = rc == VERR_ACCESS ? "no permission to open the database " + file : "cannot open the database " + file;
    return rc;
  }
  if (rc = pal_blockfile_lock(fd, !out->read_only); rc != 0) {
    pal_blockfile_close(fd);
    if (created) pal_blockfile_remove(file.c_str());
    *why = rc == VERR_BUSY ? "the database " + file + " is in use by another process"
                           : "cannot lock the database " + file;
    return rc;
  }
  ctx.on_unmount("unlock " + file, [&ctx, fd, created, file] {
    pal_blockfile_close(fd);
    return created && ctx.failed() ? pal_blockfile_remove(file.c_str()) : verr_t{0};
  });
  return 0;
}

verr_t path_mode(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (text.opt.given & MOUNT_OPT_JOURNAL) {
    *why = "a database of the host keeps its journal beside it";
    return VERR_INVAL;
  }
  std::string dir;
  auto* name = ctx.keep<std::string>();
  if (verr_t rc = host_place(text.source, &dir, name, why); rc != 0) return rc;
  if (verr_t rc = lock_host_database(ctx, dir + *name, out, why); rc != 0) return rc;
  // The host directory serves the database's files at the mount path; the
  // database mount sits on the same node, behind it.
  vhandle host = nullptr;
  if (verr_t rc = fshost_mount(text.path.c_str(), dir.c_str(), &host); rc != 0) {
    *why = "cannot mount the directory " + dir;
    return rc;
  }
  ctx.keep_mount(text.path, host);
  auto* arg = ctx.keep<vsqlite_arg>();
  arg->name = name->c_str();
  if (verr_t rc = ctx.mount_type("fssqlite", text.path, arg, &out->mount); rc != 0) {
    *why = "cannot open the database " + text.source;
    return rc;
  }
  return 0;
}

}  // namespace

verr_t mount_sqlite(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (text.source.empty()) {
    *why = "the source of a sqlite mount is a host database or directory, or a ::/PATH";
    return VERR_INVAL;
  }
  return text.source.starts_with("::") ? single_file(text, ctx, out, why) : path_mode(text, ctx, out, why);
}
