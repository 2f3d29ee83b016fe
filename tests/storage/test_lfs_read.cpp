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

namespace {

uint8_t pattern(size_t i) { return uint8_t((i * 2654435761u) >> 13); }

// Reads through a multi-block file in every order a caller may use (pieces
// smaller and larger than a block, seeks back, far forward and to the last
// block) give the file's bytes; a sequential read of a long file reads each
// cache line once and about one skip pointer per block, not a walk of the
// skip-list from its end for each block.
TEST(LfsRead, ReadsInAnyOrderMatchContent) {
  struct Geometry {
    lfs_size_t block_size, block_count, unit;
  };
  for (const Geometry g : {Geometry{4096, 256, 256}, Geometry{512, 2048, 16}, Geometry{4096, 128, 1}}) {
    SCOPED_TRACE(g.block_size * 1000 + g.unit);
    RamBd bd(g.block_size, g.block_count, g.unit);
    lfs_t lfs;
    format_mount(&lfs, &bd.cfg);
    const size_t size = size_t(g.block_size) * g.block_count / 3 + 77;
    std::vector<uint8_t> want(size);
    for (size_t i = 0; i < size; i++) want[i] = pattern(i);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&lfs, &f, "big", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&lfs, &f, want.data(), lfs_size_t(size)), lfs_ssize_t(size));
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);

    ASSERT_EQ(lfs_file_open(&lfs, &f, "big", LFS_O_RDONLY), 0);
    const size_t blocks = size / g.block_size + 1;
    for (lfs_size_t piece : {lfs_size_t(4096), lfs_size_t(1), lfs_size_t(333), g.block_size + 5}) {
      SCOPED_TRACE(piece);
      ASSERT_EQ(lfs_file_rewind(&lfs, &f), 0);
      const uint64_t reads_before = bd.reads;
      std::vector<uint8_t> got(size + piece);
      size_t at = 0;
      for (lfs_ssize_t n; (n = lfs_file_read(&lfs, &f, &got[at], piece)) > 0;) at += size_t(n);
      ASSERT_EQ(at, size);
      got.resize(size);
      ASSERT_TRUE(got == want);
      // Each cache line of each block once, and about one pointer per block.
      EXPECT_LE(bd.reads - reads_before, blocks * (g.block_size / bd.cfg.cache_size + 2));
    }
    {
      // Big and small reads in turn: a big read leaves the bytes past its
      // end in the file cache, where the next read of any size starts.
      SCOPED_TRACE("mixed");
      ASSERT_EQ(lfs_file_rewind(&lfs, &f), 0);
      const lfs_size_t turns[] = {4096, 1, 1500, 333, g.block_size + 5, 2, 2 * g.block_size};
      std::vector<uint8_t> got(size + 2 * g.block_size);
      size_t at = 0;
      lfs_ssize_t n;
      for (size_t turn = 0; (n = lfs_file_read(&lfs, &f, &got[at], turns[turn % std::size(turns)])) > 0; turn++)
        at += size_t(n);
      ASSERT_EQ(at, size);
      got.resize(size);
      ASSERT_TRUE(got == want);
    }
    struct Step {
      size_t pos, len;
    };
    const size_t bs = g.block_size;
    for (const Step s : {Step{size - 1, 10}, Step{0, 3 * bs}, Step{5 * bs - 3, 7}, Step{bs, 2 * bs + 9},
                         Step{size / 2, bs}, Step{12, 1}, Step{size - 3 * bs, 3 * bs},
                         Step{size / 2 - 1, 2}, Step{7 * bs + 100, bs - 200}}) {
      SCOPED_TRACE(s.pos);
      std::vector<uint8_t> got(s.len);
      ASSERT_EQ(lfs_file_seek(&lfs, &f, lfs_soff_t(s.pos), LFS_SEEK_SET), lfs_soff_t(s.pos));
      const size_t n = std::min(s.len, size - s.pos);
      ASSERT_EQ(lfs_file_read(&lfs, &f, got.data(), lfs_size_t(s.len)), lfs_ssize_t(n));
      EXPECT_EQ(std::memcmp(got.data(), &want[s.pos], n), 0);
    }
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    EXPECT_FALSE(bd.misaligned);
    lfs_unmount(&lfs);
  }
}

}  // namespace
