// The littlefs engine reads volumes written by the reference implementation:
// every fixture mounts and lists exactly as its manifest says.
#include "tests/storage/lfs_fixture.h"

using namespace lfstest;

namespace {

class LfsFixtureRead : public ::testing::TestWithParam<Image> {};

TEST_P(LfsFixtureRead, ListsAsManifest) {
  const Image& fx = GetParam();
  RamBd bd(fx.block_size, fx.block_count, fx.unit);
  std::vector<uint8_t> img = load_image(std::string(fx.name) + ".img.gz");
  ASSERT_EQ(img.size(), bd.data.size());
  bd.data = img;
  lfs_t lfs;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  std::string listing;
  ASSERT_EQ(walk(&lfs, "", &listing), 0);
  EXPECT_EQ(listing, read_text(data_path(std::string(fx.name) + ".manifest")));

  lfs_info info;
  EXPECT_EQ(lfs_stat(&lfs, "/", &info), 0);
  EXPECT_EQ(info.type, LFS_TYPE_DIR);
  EXPECT_EQ(lfs_stat(&lfs, "nothing", &info), LFS_ERR_NOENT);
  EXPECT_EQ(lfs_stat(&lfs, "readme.txt/x", &info), LFS_ERR_NOTDIR);
  EXPECT_EQ(lfs_stat(&lfs, "readme.txt", &info), 0);
  EXPECT_EQ(info.size, 34u);
  EXPECT_GT(lfs_fs_size(&lfs), 2);
  EXPECT_FALSE(bd.misaligned);
  EXPECT_EQ(bd.progs, 0u);  // reading never writes
  lfs_unmount(&lfs);
}

INSTANTIATE_TEST_SUITE_P(Images, LfsFixtureRead, ::testing::ValuesIn(kImages),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

// Seeking within a multi-block file reads the same bytes as reading through.
TEST(LfsRead, SeekMatchesSequentialRead) {
  RamBd bd(4096, 256, 256);
  bd.data = load_image("lfs-b4096-u256.img.gz");
  lfs_t lfs;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "sizes/s100000.bin", LFS_O_RDONLY), 0);
  ASSERT_EQ(lfs_file_size(&lfs, &f), 100000);
  std::vector<uint8_t> all(100000);
  ASSERT_EQ(lfs_file_read(&lfs, &f, all.data(), 100000), 100000);
  for (lfs_soff_t pos : {0, 4087, 4088, 4096, 50001, 99999, 12345}) {
    uint8_t b[3] = {};
    ASSERT_EQ(lfs_file_seek(&lfs, &f, pos, LFS_SEEK_SET), pos);
    lfs_ssize_t want = std::min<lfs_ssize_t>(3, 100000 - pos);
    ASSERT_EQ(lfs_file_read(&lfs, &f, b, 3), want);
    EXPECT_EQ(std::memcmp(b, &all[size_t(pos)], size_t(want)), 0) << pos;
  }
  ASSERT_EQ(lfs_file_seek(&lfs, &f, 0, LFS_SEEK_END), 100000);
  EXPECT_EQ(lfs_file_read(&lfs, &f, all.data(), 10), 0);
  EXPECT_EQ(lfs_file_write(&lfs, &f, "x", 1), LFS_ERR_BADF);
  EXPECT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_unmount(&lfs);
}

// Mount checks the geometry against the superblock; a count of 0 takes the
// volume's.
TEST(LfsRead, MountChecksGeometry) {
  RamBd blank(4096, 64, 256);
  lfs_t lfs;
  EXPECT_EQ(lfs_mount(&lfs, &blank.cfg), LFS_ERR_CORRUPT);

  RamBd bd(4096, 256, 256);
  bd.data = load_image("lfs-b4096-u256.img.gz");
  bd.cfg.block_count = 0;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  lfs_fsinfo info;
  ASSERT_EQ(lfs_fs_stat(&lfs, &info), 0);
  EXPECT_EQ(info.block_count, 256u);
  EXPECT_EQ(info.disk_version, 0x00020001u);
  lfs_unmount(&lfs);
  bd.cfg.block_count = 128;
  EXPECT_EQ(lfs_mount(&lfs, &bd.cfg), LFS_ERR_INVAL);
  bd.cfg.block_count = 256;
  bd.cfg.block_size = 2048;
  bd.cfg.cache_size = 512;
  EXPECT_NE(lfs_mount(&lfs, &bd.cfg), 0);
}

}  // namespace
