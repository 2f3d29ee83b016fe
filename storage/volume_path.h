// Paths below the mount point of a volume type (fslfs, fsfat): the engines
// take "a/b/c" with single separators and no leading or trailing '/'. Pure
// text work; the result owns its copy.
#pragma once
#include <cstring>
#include <string>

// A path below the mount point: runs of '/' collapsed, leading and trailing
// ones dropped; dir tells whether it ended in '/'.
struct volume_path {
  std::string text;
  bool dir = false;
};

inline volume_path volume_path_normalise(const char* path) {
  volume_path p;
  if (!path) return p;
  const size_t n = std::strlen(path);
  p.text.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == '/' && (p.text.empty() || p.text.back() == '/')) continue;
    p.text.push_back(path[i]);
  }
  p.dir = n > 0 && path[n - 1] == '/';
  if (!p.text.empty() && p.text.back() == '/') p.text.pop_back();
  return p;
}
