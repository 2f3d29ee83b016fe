// libFuzzer target: the littlefs engine on arbitrary volumes of 32 blocks of
// 512 bytes (program unit 16), run through the same exercise as the
// damaged-volume test (tests/storage/lfs_exercise.h): mount, walk, stat and
// read everything, try a few changes. Every call must return.
//
// Input: byte 0 picks the volume. Odd: the rest is the image itself (short
// images are padded with erased bytes). Even: the rest is a list of patches
// (offset low, offset high, value) applied to a valid volume holding a small
// tree, which lets the fuzzer start from well-formed metadata.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/littlefs/lfs.h"
#include "tests/storage/lfs_exercise.h"

namespace {

constexpr lfs_size_t kBlock = 512, kCount = 32, kUnit = 16;

struct Ram {
  std::vector<uint8_t> data = std::vector<uint8_t>(kBlock * kCount, 0xff);
  lfs_config cfg{};
  Ram() {
    cfg.context = this;
    cfg.read = [](const lfs_config* c, lfs_block_t b, lfs_off_t off, void* buf, lfs_size_t n) {
      if (b >= kCount || off + n > kBlock) return int(LFS_ERR_IO);
      std::memcpy(buf, &static_cast<Ram*>(c->context)->data[b * kBlock + off], n);
      return 0;
    };
    cfg.prog = [](const lfs_config* c, lfs_block_t b, lfs_off_t off, const void* buf,
                  lfs_size_t n) {
      if (b >= kCount || off + n > kBlock) return int(LFS_ERR_IO);
      uint8_t* p = &static_cast<Ram*>(c->context)->data[b * kBlock + off];
      for (lfs_size_t i = 0; i < n; i++) p[i] &= static_cast<const uint8_t*>(buf)[i];
      return 0;
    };
    cfg.erase = [](const lfs_config* c, lfs_block_t b) {
      if (b >= kCount) return int(LFS_ERR_IO);
      std::memset(&static_cast<Ram*>(c->context)->data[b * kBlock], 0xff, kBlock);
      return 0;
    };
    cfg.sync = [](const lfs_config*) { return 0; };
    cfg.read_size = cfg.prog_size = kUnit;
    cfg.block_size = kBlock;
    cfg.block_count = kCount;
    cfg.block_cycles = 500;
    cfg.cache_size = 128;
    cfg.lookahead_size = kUnit / 2;
  }
};

const std::vector<uint8_t>& base_volume() {
  static const std::vector<uint8_t> image = [] {
    Ram ram;
    lfsexercise::build_tree(&ram.cfg);
    return ram.data;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Ram ram;
  if (data[0] & 1) {
    std::memcpy(ram.data.data(), data + 1, std::min(size - 1, ram.data.size()));
  } else {
    ram.data = base_volume();
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t off = (data[i] | size_t(data[i + 1]) << 8) % ram.data.size();
      ram.data[off] = data[i + 2];
    }
  }
  lfsexercise::run(&ram.cfg);
  return 0;
}
