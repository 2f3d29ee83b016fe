// POSIX block image files: open, pread, pwrite, fdatasync.
#include "platform/pal_blockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/verr.h"

verr_t pal_blockfile_open(const char* path, bool create, int* out, bool* created) {
  if (!path || !out) return VERR_INVAL;
  if (created) *created = false;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && created) *created = true;
  }
  if (fd < 0) return verr_from_errno(errno);
  *out = fd;
  return 0;
}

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return VERR_SYSTEM;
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
    if (n <= 0) return VERR_SYSTEM;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

verr_t pal_blockfile_sync(int f) {
  while (::fdatasync(f) != 0) {
    if (errno != EINTR) return VERR_SYSTEM;
  }
  return 0;
}
