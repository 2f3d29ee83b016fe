// The littlefs engine on damaged volumes: random corruption of a small volume
// never crashes or hangs the engine; every call returns, with a code where
// the volume no longer makes sense. A hang shows as the test's time-out.
#include <random>

#include "tests/storage/lfs_exercise.h"
#include "tests/storage/lfs_fixture.h"

using namespace lfstest;

namespace {

TEST(LfsHostile, CorruptVolumesNeverHang) {
  RamBd clean(512, 64, 16);
  lfsexercise::build_tree(&clean.cfg);
  ASSERT_TRUE(lfsexercise::run(&clean.cfg));
  std::mt19937 rng(12345);
  int mounted = 0;
  for (int round = 0; round < 3000; round++) {
    RamBd bd(512, 64, 16);
    bd.data = clean.data;
    const int flips = 1 + int(rng() % 6);
    for (int k = 0; k < flips; k++) {
      // Mostly the metadata near the start of each written block.
      size_t block = rng() % 64;
      size_t off = rng() % 4 == 0 ? rng() % 512 : rng() % 64;
      uint8_t& b = bd.data[block * 512 + off];
      b = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t(b ^ (1u << (rng() % 8)));
    }
    mounted += lfsexercise::run(&bd.cfg);
  }
  EXPECT_GT(mounted, 1000);
}

}  // namespace
