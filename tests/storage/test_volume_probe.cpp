// What volume_probe tells from a device's first bytes about a littlefs
// volume the reference littlefs wrote: its kind and geometry, also when
// block 0 is torn and only block 1's superblock copy is left; and the
// superblock head against device sizes it does not fit.
#include <gtest/gtest.h>

#include "storage/volume_probe.h"
#include "tests/storage/lfs_fixture.h"

namespace {

TEST(VolumeProbe, LittlefsGeometryFromEitherSuperblockCopy) {
  std::vector<uint8_t> img = lfstest::load_image("lfs-b512-u16.img.gz");
  ASSERT_GE(img.size(), VOLUME_PROBE_BYTES);
  volume_found f = volume_probe(img.data(), VOLUME_PROBE_BYTES);
  EXPECT_EQ(f.kind, volume_kind::littlefs);
  EXPECT_EQ(f.block_size, 512u);
  EXPECT_EQ(f.block_count, 2048u);
  std::fill(img.begin(), img.begin() + 512, 0xFF);  // block 0 torn
  f = volume_probe(img.data(), VOLUME_PROBE_BYTES);
  EXPECT_EQ(f.kind, volume_kind::littlefs);
  EXPECT_EQ(f.block_size, 512u);
  EXPECT_EQ(f.block_count, 2048u);

  uint32_t block = 0, count = 0;
  const uint8_t* head = img.data() + 512;
  EXPECT_TRUE(volume_lfs_head(head, 2048 * 512, &block, &count));
  EXPECT_FALSE(volume_lfs_head(head, 2047 * 512, &block, &count));  // the count does not fit
  EXPECT_FALSE(volume_lfs_head(head, 2048 * 512 + 100, &block, &count));  // not whole blocks
  EXPECT_FALSE(volume_lfs_head(img.data(), 2048 * 512, &block, &count));  // no head
}

}  // namespace
