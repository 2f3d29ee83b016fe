// POSIX host-operations record: C streams with a lock and a direction mark
// each, path calls folded into the framework's codes.
#include "platform/pal_hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/vtime.h"
#include "fs/fshost.h"

// C streams opened for update need a flush or a seek between output and
// input; last records which came before.
struct vhost_stream {
  enum class dir : uint8_t { none, reading, writing };
  FILE* f = nullptr;
  std::mutex m;
  dir last = dir::none;
};

namespace {

constexpr char kHidden[] = ".vorn_dir_file_";

// Makes the stream ready for a transfer in direction d. False when the
// re-positioning failed.
bool turn(vhost_stream* s, vhost_stream::dir d) {
  if (s->last != vhost_stream::dir::none && s->last != d && fseeko(s->f, 0, SEEK_CUR) != 0) return false;
  s->last = d;
  return true;
}

uint32_t attr_flags(mode_t m) {
  if (S_ISREG(m)) return VUFS_ATTR_FILE;
  if (S_ISDIR(m)) return VUFS_ATTR_DIR;
  return 0;
}

verr_t host_stat(const char* path, vufs_attr* out) {
  struct stat st;
  if (!path || !out) return VERR_INVAL;
  if (::stat(path, &st) != 0) return verr_from_errno(errno);
  out->flags = attr_flags(st.st_mode);
  out->ctime = static_cast<uint32_t>(st.st_ctim.tv_sec);
  out->mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  out->atime = static_cast<uint32_t>(st.st_atim.tv_sec);
  out->size = static_cast<uint64_t>(st.st_size);
  return 0;
}

verr_t host_seek(vhost_stream* s, int64_t* pos) {
  if (!s || !pos) return VERR_INVAL;
  std::lock_guard g(s->m);
  const int rc = *pos == -1 ? fseeko(s->f, 0, SEEK_END) : fseeko(s->f, static_cast<off_t>(*pos), SEEK_SET);
  s->last = vhost_stream::dir::none;
  if (rc != 0) return VERR_SYSTEM;
  const off_t at = ftello(s->f);
  if (at < 0) return VERR_SYSTEM;
  *pos = at;
  return 0;
}

verr_t host_truncate(vhost_stream* s, int64_t* size) {
  if (!s || !size) return VERR_INVAL;
  std::lock_guard g(s->m);
  s->last = vhost_stream::dir::none;
  if (*size != -1 && fseeko(s->f, static_cast<off_t>(*size), SEEK_SET) != 0) return VERR_SYSTEM;
  // Writes out pending output and drops read-ahead, which the cut would leave
  // stale (a later seek inside the buffer would still return the old bytes).
  if (fflush(s->f) != 0) return VERR_SYSTEM;
  const off_t at = ftello(s->f);
  if (at < 0 || ftruncate(fileno(s->f), at) != 0) return VERR_SYSTEM;
  *size = at;
  return 0;
}

verr_t host_mkdir(const char* path) {
  if (!path) return VERR_INVAL;
  if (::mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  return verr_from_errno(errno);
}

verr_t host_rmdir(const char* path) {
  if (!path) return VERR_INVAL;
  if (::rmdir(path) == 0) return 0;
  return verr_from_errno(errno == EEXIST ? ENOTEMPTY : errno);
}

class dir_handle {
 public:
  explicit dir_handle(DIR* d) : d_(d) {}
  ~dir_handle() {
    if (d_) closedir(d_);
  }
  dir_handle(const dir_handle&) = delete;
  dir_handle& operator=(const dir_handle&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

verr_t host_list(const char* path, vhost_list_fn fn, void* user) {
  if (!path || !fn) return VERR_INVAL;
  std::string dir = path;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (dir.size() + 1 > FSHOST_PATH_MAX) return VERR_NAMETOOLONG;  // room for the "*" of a pattern
  dir_handle d(opendir(dir.empty() ? "." : dir.c_str()));
  if (!d.get()) return VERR_SYSTEM;
  const int fd = dirfd(d.get());
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d.get());
    if (!e) return errno == 0 ? 0 : VERR_SYSTEM;
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || strcasecmp(name, kHidden) == 0) continue;
    vufs_attr a{};
    struct stat st;
    if (fstatat(fd, name, &st, 0) == 0) {  // an entry that vanished or dangles lists with zeros
      a.flags = attr_flags(st.st_mode);
      a.size = static_cast<uint64_t>(st.st_size);
      a.ctime = vtime_from_filetime(&st.st_ctim);
      a.mtime = vtime_from_filetime(&st.st_mtim);
      a.atime = vtime_from_filetime(&st.st_atim);
    }
    if (verr_t rc = fn(user, name, &a); rc != 0) return rc;
  }
}

verr_t host_open(const char* path, const char* mode, vhost_stream** out) {
  if (!path || !mode || !out) return VERR_INVAL;
  std::string m = mode;
  m += 'e';  // close-on-exec
  FILE* f = std::fopen(path, m.c_str());
  if (!f) return VERR_SYSTEM;
  auto* s = new (std::nothrow) vhost_stream;
  if (!s) {
    std::fclose(f);
    return VERR_NOMEM;
  }
  s->f = f;
  *out = s;
  return 0;
}

verr_t host_read(vhost_stream* s, void* buf, uint32_t* len) {
  if (!s || !buf || !len) return VERR_INVAL;
  std::lock_guard g(s->m);
  if (!turn(s, vhost_stream::dir::reading)) return VERR_SYSTEM;
  const size_t n = std::fread(buf, 1, *len, s->f);
  const bool failed = n == 0 && std::ferror(s->f);
  std::clearerr(s->f);
  if (failed) return VERR_SYSTEM;
  *len = static_cast<uint32_t>(n);
  return 0;
}

verr_t host_write(vhost_stream* s, const void* buf, uint32_t* len) {
  if (!s || !buf || !len) return VERR_INVAL;
  std::lock_guard g(s->m);
  if (!turn(s, vhost_stream::dir::writing)) return VERR_SYSTEM;
  const size_t n = std::fwrite(buf, 1, *len, s->f);
  const bool failed = n == 0 && *len != 0 && std::ferror(s->f);
  std::clearerr(s->f);
  if (failed) return VERR_SYSTEM;
  *len = static_cast<uint32_t>(n);
  return 0;
}

verr_t host_flush(vhost_stream* s) {
  if (!s) return VERR_INVAL;
  std::lock_guard g(s->m);
  return std::fflush(s->f) == 0 ? 0 : VERR_SYSTEM;
}

void host_close(vhost_stream* s) {
  if (!s) return;
  std::fclose(s->f);
  delete s;
}

verr_t host_remove(const char* path) {
  if (!path) return VERR_INVAL;
  return std::remove(path) == 0 ? 0 : VERR_SYSTEM;
}

verr_t host_rename(const char* from, const char* to) {
  if (!from || !to) return VERR_INVAL;
  return std::rename(from, to) == 0 ? 0 : VERR_SYSTEM;
}

constexpr vhost_ops kPosix = {
    host_stat, host_seek,  host_truncate, host_mkdir,  host_rmdir,  host_list,   host_open,
    host_read, host_write, host_flush,    host_close,  host_remove, host_rename,
};

}  // namespace

const vhost_ops* vhost_posix_ops() { return &kPosix; }
