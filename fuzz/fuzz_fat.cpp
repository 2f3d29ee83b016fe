// libFuzzer target: the FAT engine on arbitrary volumes of 128 sectors of 512
// bytes, run through the same exercise as the damaged-volume test
// (tests/storage/fat_exercise.h): mount, walk, stat and read everything, try
// a few changes. Every call must return.
//
// Input: byte 0 picks the volume. Odd: the rest is the image itself (short
// images are padded with zeros). Even: the rest is a list of patches (offset
// low, offset middle, offset high, value) applied to a valid FAT12 volume
// holding a small tree, which lets the fuzzer start from well-formed metadata.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/storage/fat_exercise.h"

namespace {

constexpr uint32_t kSS = 512, kCount = 128;

const std::vector<uint8_t>& valid_volume() {
  static const std::vector<uint8_t> image = [] {
    fatexercise::RamDisk d(kSS, kCount);
    fatexercise::build_tree(&d);
    return d.data;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fatexercise::RamDisk d(kSS, kCount);
  if (data[0] & 1) {
    std::memcpy(d.data.data(), data + 1, std::min(size - 1, d.data.size()));
  } else {
    d.data = valid_volume();
    for (size_t i = 1; i + 4 <= size; i += 4) {
      size_t off = data[i] | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16;
      d.data[off % d.data.size()] = data[i + 3];
    }
  }
  fatexercise::exercise(&d);
  return 0;
}
