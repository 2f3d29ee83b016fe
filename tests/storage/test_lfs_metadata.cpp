// Metadata pairs of the littlefs engine under pressure: entries as large as
// half a block, pairs that move on every compaction, the superblock's fixed
// layout, and wear spread over the device.

#include <cmath>

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

struct Vol {
  lfs_t lfs;
  Model model;

  int create(const std::string& path, size_t size, uint32_t seed) {
    auto data = pattern(size, seed);
    lfs_file_t f;
    int err = lfs_file_open(&lfs, &f, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (err) return err;
    lfs_ssize_t w = lfs_file_write(&lfs, &f, data.data(), lfs_size_t(size));
    err = lfs_file_close(&lfs, &f);
    if (w != lfs_ssize_t(size)) return w < 0 ? int(w) : LFS_ERR_IO;
    if (err) return err;
    model.files[path] = {uint32_t(size), crc32_ieee(data.data(), size)};
    return 0;
  }
  int mkdir(const std::string& path) {
    int err = lfs_mkdir(&lfs, path.c_str());
    if (!err) model.dirs.insert(path);
    return err;
  }
  int remove(const std::string& path) {
    int err = lfs_remove(&lfs, path.c_str());
    if (!err) {
      model.files.erase(path);
      model.dirs.erase(path);
    }
    return err;
  }
  int rename_file(const std::string& from, const std::string& to) {
    int err = lfs_rename(&lfs, from.c_str(), to.c_str());
    if (!err) {
      model.files[to] = model.files.at(from);
      model.files.erase(from);
    }
    return err;
  }
  void check(const lfs_config* cfg) {
    std::string l;
    ASSERT_EQ(walk(&lfs, "", &l), 0);
    EXPECT_EQ(l, model.listing());
    ASSERT_EQ(lfs_unmount(&lfs), 0);
    ASSERT_EQ(lfs_mount(&lfs, cfg), 0);
    l.clear();
    ASSERT_EQ(walk(&lfs, "", &l), 0);
    EXPECT_EQ(l, model.listing());
  }
};

// Names of the longest length fill half a 512-byte block each: a directory
// of them needs one pair per entry, and a new name goes before, between or
// after them.
TEST(LfsMetadata, LongestNamesInSmallBlocks) {
  const char order[] = "mgtbxpdk";
  for (const char* parent : {"", "sub/"}) {
    SCOPED_TRACE(parent);
    RamBd bd(512, 2048, 16);  // 1 MiB
    Vol v;
    format_mount(&v.lfs, &bd.cfg);
    if (*parent) {
      ASSERT_EQ(v.mkdir("sub"), 0);
    }
    for (int i = 0; order[i]; i++) {
      const std::string name = parent + std::string(255, order[i]);
      SCOPED_TRACE(order[i]);
      if (i % 2) {
        ASSERT_EQ(v.mkdir(name), 0);
      } else {
        ASSERT_EQ(v.create(name, size_t(i) * 100, uint32_t(i)), 0);
      }
    }
    const std::string a = parent + std::string(255, 'a'), z = parent + std::string(255, 'z');
    ASSERT_EQ(v.rename_file(parent + std::string(255, 'm'), a), 0);
    ASSERT_EQ(v.create(parent + std::string(255, 'm'), 10, 99), 0);
    ASSERT_EQ(v.rename_file(parent + std::string(255, 'x'), z), 0);
    ASSERT_EQ(v.mkdir(parent + std::string(255, 'b') + "/" + std::string(255, 'q')), 0);
    ASSERT_EQ(v.remove(parent + std::string(255, 't')), 0);
    ASSERT_EQ(v.create(parent + std::string(255, 'c'), 1000, 7), 0);
    v.check(&bd.cfg);
    lfs_unmount(&v.lfs);
  }
}

// Pairs that move on every compaction (or every other one) still take
// directory changes, renames and removals.
TEST(LfsMetadata, PairsMovingOnEveryCompaction) {
  for (int32_t cycles : {1, 2}) {
    SCOPED_TRACE(cycles);
    RamBd bd(512, 256, 16);
    bd.cfg.block_cycles = cycles;
    Vol v;
    format_mount(&v.lfs, &bd.cfg);
    for (int round = 0; round < 12; round++) {
      SCOPED_TRACE(round);
      const std::string d = "d" + std::to_string(round % 4);
      if (!v.model.dirs.count(d)) {
        ASSERT_EQ(v.mkdir(d), 0);
      }
      ASSERT_EQ(v.mkdir(d + "/s" + std::to_string(round)), 0);
      ASSERT_EQ(v.create(d + "/f" + std::to_string(round), size_t(round) * 90, uint32_t(round)), 0);
      ASSERT_EQ(v.create("top" + std::to_string(round % 3), 40, uint32_t(round)), 0);
      if (round >= 4) {
        const std::string old = "d" + std::to_string((round - 4) % 4);
        ASSERT_EQ(v.remove(old + "/s" + std::to_string(round - 4)), 0);
        ASSERT_EQ(v.rename_file(old + "/f" + std::to_string(round - 4),
                                d + "/g" + std::to_string(round)), 0);
      }
    }
    v.check(&bd.cfg);
    lfs_unmount(&v.lfs);
  }
}

// The superblock's name tag is the first tag of both superblock blocks:
// "littlefs" sits at offset 8, after formatting and after the root pair
// compacted many times.
TEST(LfsMetadata, MagicAtOffsetEightOfBothSuperblockBlocks) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  auto magic_at_8 = [&](int block) {
    return std::memcmp(&bd.data[size_t(block) * 512 + 8], "littlefs", 8) == 0;
  };
  EXPECT_TRUE(magic_at_8(0));
  EXPECT_TRUE(magic_at_8(1));
  for (int i = 0; i < 200; i++) {
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&lfs, &f, "counter", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0);
    ASSERT_EQ(lfs_file_write(&lfs, &f, &i, sizeof i), lfs_ssize_t(sizeof i));
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  }
  EXPECT_TRUE(magic_at_8(0));
  EXPECT_TRUE(magic_at_8(1));
  lfs_unmount(&lfs);
}

}  // namespace
