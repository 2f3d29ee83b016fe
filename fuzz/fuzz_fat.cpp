// libFuzzer target: the FAT engine on arbitrary volumes of 128 sectors of 512
// bytes, run through the same exercise as the damaged-volume test
// (tests/storage/fat_exercise.h): mount, walk, stat and read everything, try
// a few changes. Every call must return.
//
// Input: byte 0 picks the volume. Odd: the rest is the image itself (short
// images are padded with zeros). Even: the rest is a list of patches (offset
// low, offset middle, offset high, value) applied to a valid volume holding a
// small tree, which lets the fuzzer start from well-formed metadata: FAT12,
// or exFAT with 512-byte clusters when bit 1 of byte 0 is set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/storage/fat_exercise.h"

namespace {

constexpr uint32_t kSS = 512, kCount = 128;

std::vector<uint8_t> build(const fat_mkfs_opt* opt) {
  fatexercise::RamDisk d(kSS, kCount);
  fatexercise::build_tree(&d, opt);
  return d.data;
}

const std::vector<uint8_t>& valid_volume(bool exfat) {
  static const fat_mkfs_opt kExfat{FM_EXFAT, 0, kSS, 0};
  static const std::vector<uint8_t> fat = build(nullptr), ex = build(&kExfat);
  return exfat ? ex : fat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fatexercise::RamDisk d(kSS, kCount);
  if (data[0] & 1) {
    std::memcpy(d.data.data(), data + 1, std::min(size - 1, d.data.size()));
  } else {
    d.data = valid_volume(data[0] & 2);
    for (size_t i = 1; i + 4 <= size; i += 4) {
      size_t off = data[i] | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16;
      d.data[off % d.data.size()] = data[i + 3];
    }
  }
  fatexercise::exercise(&d);
  return 0;
}
