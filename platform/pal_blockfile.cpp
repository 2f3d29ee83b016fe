// POSIX block image files: open, pread, pwrite, fdatasync, open file
// description locks, ftruncate, statvfs.
#include "platform/pal_blockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/verr.h"

namespace {

// Maps errno to framework codes. Out-of-space cases become VERR_FULL. Permission and bad-handle
// cases become VERR_ACCESS, with EBADF covering a write through a read-only handle. Everything
// else goes through verr_from_errno.
verr_t code_of(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return VERR_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBADF: return VERR_ACCESS;
    default: return verr_from_errno(err);
  }
}

}  // namespace

verr_t pal_blockfile_open(const char* path, bool create, int* out, bool* created) {
  if (!path || !out) return VERR_INVAL;
  if (created) *created = false;
  // The existing file is tried first; only ENOENT together with create leads on to creating it.
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // O_EXCL makes this open fail with EEXIST if another process created the file between the two
    // opens, instead of taking over that file.
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && created) *created = true;
  }
  if (fd < 0) return code_of(errno);
  *out = fd;
  return 0;
}

verr_t pal_blockfile_open_as(const char* path, pal_blockfile_access access, int* out) {
  if (!path || !out) return VERR_INVAL;
  const int fd = ::open(path, (access == pal_blockfile_access::read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return code_of(errno);
  *out = fd;
  return 0;
}

// A negative handle is ignored, so closing a handle that never opened does nothing.
void pal_blockfile_close(int f) {
  if (f >= 0) ::close(f);
}

verr_t pal_blockfile_size(int f, uint64_t* size) {
  struct stat st;
  if (::fstat(f, &st) != 0) return VERR_SYSTEM;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

verr_t pal_blockfile_read(int f, uint64_t off, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pread(f, p, len, static_cast<off_t>(off));
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return VERR_SYSTEM;
    // Zero bytes from pread means the file ended before len bytes were read.
    if (n == 0) return VERR_IO;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

verr_t pal_blockfile_write(int f, uint64_t off, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pwrite(f, p, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code_of(errno);
    // A write that made no progress would loop forever, so it ends the call as a system failure.
    if (n == 0) return VERR_SYSTEM;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

verr_t pal_blockfile_sync(int f) {
  // Retries only on EINTR; any other failure is mapped and returned.
  while (::fdatasync(f) != 0) {
    if (errno != EINTR) return code_of(errno);
  }
  return 0;
}

void pal_blockfile_start_writeback(int f, uint64_t off, uint64_t len) {
  (void)::sync_file_range(f, static_cast<off64_t>(off), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

verr_t pal_blockfile_lock(int f, bool exclusive) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  // F_OFD_SETLK never waits. EAGAIN or EACCES means another handle holds a conflicting lock.
  while (::fcntl(f, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? VERR_BUSY : code_of(errno);
  }
  return 0;
}

verr_t pal_blockfile_extend(int f, uint64_t size) {
  // ftruncate sets the length in either direction, so a size below the current length cuts the
  // file.
  while (::ftruncate(f, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return code_of(errno);
  }
  return 0;
}

verr_t pal_blockfile_free_space(const char* path, uint64_t* bytes) {
  if (!path || !bytes) return VERR_INVAL;
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return code_of(errno);
  *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return 0;
}

verr_t pal_blockfile_remove(const char* path) {
  if (!path) return VERR_INVAL;
  return ::unlink(path) == 0 ? 0 : code_of(errno);
}
