// A model of a littlefs tree (paths with sizes and CRC-32s) that prints the
// listing the engine must give, entries in the format's name order.
#pragma once
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/storage/lfs_fixture.h"

namespace lfstest {

struct Model {
  struct File {
    uint32_t size;
    uint32_t crc;
  };
  std::map<std::string, File> files;
  std::set<std::string> dirs;

  // The format's order: bytes over the shorter name, the longer name first
  // when one is a prefix of the other.
  static bool before(const std::string& a, const std::string& b) {
    int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (r != 0) return r < 0;
    return a.size() > b.size();
  }

  static std::string parent(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
  }

  void list(const std::string& dir, std::string* out) const {
    std::vector<std::string> names;
    for (const auto& d : dirs) if (parent(d) == dir) names.push_back(d);
    for (const auto& f : files) if (parent(f.first) == dir) names.push_back(f.first);
    auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return before(base(a), base(b)); });
    for (const auto& n : names) {
      if (dirs.count(n)) {
        *out += n + "/\n";
        list(n, out);
      } else {
        char line[64];
        std::snprintf(line, sizeof line, " %u %08x\n", unsigned(files.at(n).size),
                      unsigned(files.at(n).crc));
        *out += n + line;
      }
    }
  }

  std::string listing() const {
    std::string out;
    list("", &out);
    return out;
  }

  // Loads a fixture manifest.
  static Model parse(const std::string& text) {
    Model m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '/') {
        m.dirs.insert(line.substr(0, line.size() - 1));
        continue;
      }
      size_t a = line.rfind(' ');
      size_t b = line.rfind(' ', a - 1);
      m.files[line.substr(0, b)] = {uint32_t(std::stoul(line.substr(b + 1, a - b - 1))),
                                    uint32_t(std::stoul(line.substr(a + 1), nullptr, 16))};
    }
    return m;
  }
};

// Deterministic file contents.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

}  // namespace lfstest
