// Benchmark helper: a remote file of pieces whose bytes are i * 7 + 3 (i the
// offset in the piece), read through the HTTP file system in synchronous
// reads of one piece each, timed on a framework thread.
#pragma once
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "fs/vufs.h"

namespace bench {

// One piece of the file's content.
inline std::vector<char> fshttp_piece(uint32_t size) {
  std::vector<char> piece(size);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + 3);
  return piece;
}

// count reads of piece bytes of path from its start; ms, or -1 when a read
// failed or fell short. A stat first makes the connection, which the
// mount keeps, so that it is not in the time.
inline double fshttp_timed_read(const std::string& path, uint32_t piece, int count) {
  double ms = -1;
  on_vthread([&] {
    vufs_attr attr{};
    if (!vufs_stat(path.c_str(), &attr)) return;
    vhandle f = vufs_open(path.c_str(), VUFS_READ | VUFS_SHARE_READ | VUFS_CREATE, 0, nullptr, nullptr);
    if (!f) return;
    std::vector<char> buf(piece);
    const auto t0 = clock_type::now();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      uint32_t len = piece;
      ok = vufs_read(f, buf.data(), &len, nullptr, nullptr) && len == piece && buf[1] == static_cast<char>(10);
    }
    if (ok) ms = micros_since(t0) / 1000;
    vufs_close(f);
  });
  return ms;
}

}  // namespace bench
