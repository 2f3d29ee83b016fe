// POSIX host-operations record: descriptors with their own offset, path calls
// resolved beneath the caller's root, failures folded into the framework's
// codes.
//
// Confinement: every path call with a root opens the root as a directory
// handle and resolves the path below it with openat2 and RESOLVE_BENEATH, so
// no component (a symbolic link, or a ".." that a link brings in) may leave
// the root; links that stay inside resolve as usual. Calls that change an
// entry (create, remove, rename) resolve the parent directory that way and
// then act on the last name relative to it, never following a link there. A
// system without openat2 refuses confined calls (-23) rather than resolving
// them unconfined.
#include "platform/pal_hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/vtime.h"
#include "fs/fshost.h"

// An open host file: a descriptor and the offset its reads and writes use.
struct vhost_stream {
  int fd = -1;
  std::mutex m;
  uint64_t offset = 0;  // under m
};

namespace {

constexpr char kHidden[] = ".vorn_dir_file_";
// openat2 answers EAGAIN when a rename elsewhere raced with its check.
constexpr int kResolveTries = 8;

class fd_guard {
 public:
  explicit fd_guard(int fd = -1) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

verr_t errno_code() { return verr_from_errno(errno); }

// Where the path calls act: below a root directory (confined), or, without
// a root, at the path as given.
class place {
 public:
  // 0, or the code of opening root.
  verr_t init(const char* root) {
    if (!root) return 0;
    base_.reset(::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return base_.get() < 0 ? errno_code() : 0;
  }

  // Opens rel ("" is the root itself) with flags; a descriptor, or -1 with
  // errno set. A path that would leave the root fails with EXDEV.
  int open(std::string_view rel, int flags, mode_t mode = 0) const {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    flags |= O_CLOEXEC;
    if (base_.get() < 0) {
      int fd;
      do fd = ::openat(AT_FDCWD, path.c_str(), flags, mode);
      while (fd < 0 && errno == EINTR);
      return fd;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int i = 0; i < kResolveTries; ++i) {
      const long fd = ::syscall(SYS_openat2, base_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
    return -1;
  }

  // The directory that holds rel's last component, opened for *at calls,
  // and that component's name (trailing '/' dropped). 0, -23 when rel names
  // no entry of its own (empty, ".", ".."), or the resolution's code.
  verr_t parent(std::string_view rel, fd_guard& dir, std::string& name) const {
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    const size_t cut = rel.rfind('/');
    name = std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
    if (name.empty() || name == "." || name == "..") return VERR_SYSTEM;
    dir.reset(open(cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut), O_PATH | O_DIRECTORY));
    return dir.get() < 0 ? errno_code() : 0;
  }

 private:
  fd_guard base_;
};

// The attributes of an entry: a regular file or a directory (anything else
// carries no type flag), the birth time where the file system records one
// and the modification time otherwise.
vufs_attr attr_of(const struct statx& st, uint32_t (*seconds)(const statx_timestamp&)) {
  vufs_attr a{};
  if (S_ISREG(st.stx_mode)) a.flags = VUFS_ATTR_FILE;
  if (S_ISDIR(st.stx_mode)) a.flags = VUFS_ATTR_DIR;
  a.ctime = seconds((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime);
  a.mtime = seconds(st.stx_mtime);
  a.atime = seconds(st.stx_atime);
  a.size = st.stx_size;
  return a;
}

uint32_t low_seconds(const statx_timestamp& t) { return static_cast<uint32_t>(t.tv_sec); }

uint32_t calendar_seconds(const statx_timestamp& t) {
  const timespec ts{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  return vtime_from_filetime(&ts);
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

bool statx_fd(int fd, struct statx* st) { return ::statx(fd, "", AT_EMPTY_PATH, kStatxMask, st) == 0; }

verr_t host_stat(const char* root, const char* rel, vufs_attr* out) {
  if (!rel || !out) return VERR_INVAL;
  place at;
  if (verr_t rc = at.init(root); rc != 0) return rc;
  fd_guard fd(at.open(rel, O_PATH));
  struct statx st{};
  if (fd.get() < 0 || !statx_fd(fd.get(), &st)) return errno_code();
  *out = attr_of(st, low_seconds);
  return 0;
}

verr_t host_seek(vhost_stream* s, int64_t* pos) {
  if (!s || !pos) return VERR_INVAL;
  std::lock_guard g(s->m);
  if (*pos == -1) {
    struct stat st{};
    if (::fstat(s->fd, &st) != 0) return VERR_SYSTEM;
    s->offset = static_cast<uint64_t>(st.st_size);
  } else if (*pos < 0) {
    return VERR_SYSTEM;
  } else {
    s->offset = static_cast<uint64_t>(*pos);
  }
  *pos = static_cast<int64_t>(s->offset);
  return 0;
}

verr_t host_truncate(vhost_stream* s, int64_t* size) {
  if (!s || !size) return VERR_INVAL;
  std::lock_guard g(s->m);
  if (*size != -1) {
    if (*size < 0) return VERR_SYSTEM;
    s->offset = static_cast<uint64_t>(*size);
  }
  if (::ftruncate(s->fd, static_cast<off_t>(s->offset)) != 0) return VERR_SYSTEM;
  *size = static_cast<int64_t>(s->offset);
  return 0;
}

// The last component of rel as an entry of its directory, that directory
// resolved beneath root: for calls that act on the entry itself.
struct entry_in_dir {
  fd_guard dir;
  std::string name;
};

verr_t locate(const char* root, std::string_view rel, entry_in_dir& out) {
  place at;
  if (verr_t rc = at.init(root); rc != 0) return rc;
  return at.parent(rel, out.dir, out.name);
}

verr_t host_mkdir(const char* root, const char* rel) {
  if (!rel) return VERR_INVAL;
  std::string_view r = rel;
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) {  // the root itself
    if (!root) return VERR_INVAL;
    return ::mkdir(root, 0777) == 0 || errno == EEXIST ? 0 : errno_code();
  }
  entry_in_dir e;
  if (verr_t rc = locate(root, r, e); rc != 0) return rc;
  if (::mkdirat(e.dir.get(), e.name.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return errno_code();
}

verr_t host_rmdir(const char* root, const char* rel) {
  if (!rel) return VERR_INVAL;
  entry_in_dir e;
  if (verr_t rc = locate(root, rel, e); rc != 0) return rc;
  if (::unlinkat(e.dir.get(), e.name.c_str(), AT_REMOVEDIR) == 0) return 0;
  return verr_from_errno(errno == EEXIST ? ENOTEMPTY : errno);
}

// An entry found by a listing, described as a path call would see it: a
// link is followed only while it stays below the root.
vufs_attr entry_attr(const place& at, const std::string& dir_rel, int dir_fd, const char* name) {
  struct statx st{};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) return {};
  if (S_ISLNK(st.stx_mode)) {
    std::string rel = dir_rel;
    if (!rel.empty() && rel.back() != '/') rel += '/';
    rel += name;
    fd_guard fd(at.open(rel, O_PATH));
    if (fd.get() < 0 || !statx_fd(fd.get(), &st)) return {};  // dangling or leading outside
  }
  return attr_of(st, calendar_seconds);
}

verr_t host_list(const char* root, const char* rel, vhost_list_fn fn, void* user) {
  if (!rel || !fn) return VERR_INVAL;
  std::string full = std::string(root ? root : "") + rel;
  if (!full.empty() && full.back() != '/') full += '/';
  if (full.size() + 1 > FSHOST_PATH_MAX) return VERR_NAMETOOLONG;  // room for the "*" of a pattern
  place at;
  if (verr_t rc = at.init(root); rc != 0) return rc;
  fd_guard fd(at.open(rel, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return VERR_SYSTEM;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return VERR_SYSTEM;
  fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  const std::string dir_rel = rel;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) return errno == 0 ? 0 : VERR_SYSTEM;
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || strcasecmp(name, kHidden) == 0) continue;
    const vufs_attr a = entry_attr(at, dir_rel, ::dirfd(d), name);
    if (verr_t rc = fn(user, name, &a); rc != 0) return rc;
  }
}

struct open_flags {
  int flags;
  bool truncate;
};

// The descriptor flags of a C stream mode; false for a mode not listed in
// the record's contract.
bool flags_of(std::string_view mode, open_flags* out) {
  struct row {
    std::string_view mode;
    open_flags f;
  };
  static constexpr row kModes[] = {
      {"rb", {O_RDONLY, false}},
      {"rb+", {O_RDWR, false}},
      {"wb", {O_WRONLY | O_CREAT, true}},
      {"wb+", {O_RDWR | O_CREAT, true}},
      {"wbx", {O_WRONLY | O_CREAT | O_EXCL, false}},
      {"wb+x", {O_RDWR | O_CREAT | O_EXCL, false}},
  };
  for (const row& r : kModes) {
    if (r.mode == mode) {
      *out = r.f;
      return true;
    }
  }
  return false;
}

// Opens a regular file. Anything else (a directory, a FIFO, a device, a
// socket) is refused with -40 before it can block or be cut: the open does
// not wait for a FIFO's other end, and truncation comes after the check.
verr_t host_open(const char* root, const char* rel, const char* mode, vhost_stream** out) {
  if (!rel || !mode || !out) return VERR_INVAL;
  open_flags of{};
  if (!flags_of(mode, &of)) return VERR_INVAL;
  place at;
  if (verr_t rc = at.init(root); rc != 0) return rc;
  fd_guard fd(at.open(rel, of.flags | O_NONBLOCK | O_NOCTTY, 0666));
  if (fd.get() < 0) return errno == ENXIO ? VERR_NOTSUP : VERR_SYSTEM;  // ENXIO: a FIFO without reader
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return VERR_SYSTEM;
  if (!S_ISREG(st.st_mode)) return VERR_NOTSUP;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return VERR_SYSTEM;
  if (of.truncate && ::ftruncate(fd.get(), 0) != 0) return VERR_SYSTEM;
  auto* s = new (std::nothrow) vhost_stream;
  if (!s) return VERR_NOMEM;
  s->fd = fd.release();
  *out = s;
  return 0;
}

// Moves up to *len bytes at the file's offset with io (pread or pwrite),
// advancing the offset; *len receives the count. -23 when nothing moved
// because of an error, else 0 (a short count at the end of the file or when
// the system refused the rest).
template <typename Byte, typename Io>
verr_t transfer(vhost_stream* s, Byte* p, uint32_t* len, Io io) {
  std::lock_guard g(s->m);
  uint32_t done = 0;
  while (done < *len) {  // each pass moves at least one byte or ends
    const ssize_t n = io(s->fd, p + done, *len - done, static_cast<off_t>(s->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return VERR_SYSTEM;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
    s->offset += static_cast<uint64_t>(n);
  }
  *len = done;
  return 0;
}

verr_t host_read(vhost_stream* s, void* buf, uint32_t* len) {
  if (!s || !buf || !len) return VERR_INVAL;
  return transfer(s, static_cast<uint8_t*>(buf), len, ::pread);
}

// Writes go straight to the system, so a failure (a full disk, a size
// limit) is reported by the write that meets it: -23 when nothing was
// written, else the short count.
verr_t host_write(vhost_stream* s, const void* buf, uint32_t* len) {
  if (!s || !buf || !len) return VERR_INVAL;
  return transfer(s, static_cast<const uint8_t*>(buf), len, ::pwrite);
}

// Nothing is held back in the process: a flush has nothing to hand over.
verr_t host_flush(vhost_stream* s) { return s ? 0 : VERR_INVAL; }

void host_close(vhost_stream* s) {
  if (!s) return;
  ::close(s->fd);
  delete s;
}

verr_t host_remove(const char* root, const char* rel) {
  if (!rel) return VERR_INVAL;
  entry_in_dir e;
  if (verr_t rc = locate(root, rel, e); rc != 0) return rc;
  return ::unlinkat(e.dir.get(), e.name.c_str(), 0) == 0 ? 0 : VERR_SYSTEM;
}

verr_t host_rename(const char* root, const char* from, const char* to) {
  if (!from || !to) return VERR_INVAL;
  entry_in_dir a;
  entry_in_dir b;
  if (locate(root, from, a) != 0 || locate(root, to, b) != 0) return VERR_SYSTEM;
  return ::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) == 0 ? 0 : VERR_SYSTEM;
}

constexpr vhost_ops kPosix = {
    host_stat, host_seek,  host_truncate, host_mkdir, host_rmdir,  host_list,   host_open,
    host_read, host_write, host_flush,    host_close, host_remove, host_rename,
};

}  // namespace

const vhost_ops* vhost_posix_ops() { return &kPosix; }
