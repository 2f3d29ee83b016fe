// Paths below the mount point of a volume type (fslfs, fsfat): the engines
// take "a/b/c" with single separators and no leading or trailing '/', and
// the names as stored (a path carries ',', ';' and '%' escaped as listings
// show them, fs/vufs_escape.h). Pure text work; the result owns its copy.
#pragma once
#include <cstring>
#include <string>

#include "fs/vufs_escape.h"

// A path below the mount point: runs of '/' collapsed, leading and trailing
// ones dropped, names unescaped; dir tells whether it ended in '/'.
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
  if (p.text.find('%') != std::string::npos) p.text = vufs_name_unescape(p.text);
  return p;
}
