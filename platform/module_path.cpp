#include "platform/module_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

verr_t module_path(std::string& out, int* os_error) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      if (os_error) *os_error = err;
      return verr_from_errno(err);
    }
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      if (os_error) *os_error = 0;
      return VERR_OK;
    }
    buf.resize(buf.size() * 2);  // the path may have been cut: try a larger buffer
  }
}

verr_t module_dir(std::string& out) {
  std::string path;
  if (verr_t err = module_path(path)) return err;
  return module_dir_of(path, out);
}

verr_t module_dir_of(const std::string& exe_path, std::string& out) {
  const size_t slash = exe_path.find_last_of('/');
  // No folder, or the root itself however many slashes spell it.
  if (slash == std::string::npos || exe_path.find_first_not_of('/') > slash) return VERR_SYSTEM;
  out = exe_path.substr(0, slash + 1);
  return VERR_OK;
}
