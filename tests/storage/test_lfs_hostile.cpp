// The littlefs engine on damaged volumes: random corruption of a small volume
// never crashes or hangs the engine; every call returns, with a code where
// the volume no longer makes sense. A hang shows as the test's time-out.
#include <random>

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

// Walks, stats and reads what it finds, reading at most 64 KiB per file.
void visit(lfs_t* lfs, const std::string& dir, int depth, int* budget) {
  if (depth > 8 || --*budget < 0) return;
  lfs_dir_t d;
  if (lfs_dir_open(lfs, &d, dir.c_str()) != 0) return;
  std::vector<std::string> names;
  lfs_info info;
  while (lfs_dir_read(lfs, &d, &info) > 0 && names.size() < 200) {
    if (std::strcmp(info.name, ".") && std::strcmp(info.name, "..")) names.push_back(info.name);
  }
  lfs_dir_close(lfs, &d);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    if (lfs_stat(lfs, path.c_str(), &info) != 0) continue;
    if (info.type == LFS_TYPE_DIR) {
      visit(lfs, path, depth + 1, budget);
      continue;
    }
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path.c_str(), LFS_O_RDONLY) != 0) continue;
    uint8_t buf[512];
    for (int i = 0; i < 128 && lfs_file_read(lfs, &f, buf, sizeof buf) > 0; i++) {
    }
    lfs_file_seek(lfs, &f, lfs_soff_t(info.size / 2), LFS_SEEK_SET);
    lfs_file_read(lfs, &f, buf, sizeof buf);
    lfs_file_close(lfs, &f);
  }
}

TEST(LfsHostile, CorruptVolumesNeverHang) {
  RamBd clean(512, 64, 16);
  {
    Model m;
    lfs_t lfs;
    format_mount(&lfs, &clean.cfg);
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    ASSERT_EQ(lfs_mkdir(&lfs, "d/e"), 0);
    for (int i = 0; i < 12; i++) {
      lfs_file_t f;
      std::string p = (i % 3 ? "d/f" : "d/e/g") + std::to_string(i);
      ASSERT_EQ(lfs_file_open(&lfs, &f, p.c_str(), LFS_O_WRONLY | LFS_O_CREAT), 0);
      auto data = pattern(size_t(i) * i * 20, uint32_t(i));
      ASSERT_EQ(lfs_file_write(&lfs, &f, data.data(), lfs_size_t(data.size())),
                lfs_ssize_t(data.size()));
      ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    }
    ASSERT_EQ(lfs_rename(&lfs, "d/f1", "d/e/f1"), 0);
    lfs_unmount(&lfs);
  }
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
      uint8_t v = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t(bd.data[block * 512 + off] ^ (1u << (rng() % 8)));
      bd.data[block * 512 + off] = v;
    }
    lfs_t lfs;
    if (lfs_mount(&lfs, &bd.cfg) == 0) {
      mounted++;
      int budget = 64;
      visit(&lfs, "", 0, &budget);
      lfs_fs_size(&lfs);
      // Changes must return too.
      lfs_mkdir(&lfs, "new");
      lfs_file_t f;
      if (lfs_file_open(&lfs, &f, "d/f2", LFS_O_RDWR | LFS_O_APPEND) == 0) {
        lfs_file_write(&lfs, &f, "more", 4);
        lfs_file_close(&lfs, &f);
      }
      lfs_remove(&lfs, "d/f4");
      lfs_rename(&lfs, "d/f5", "d/e/f5");
      lfs_unmount(&lfs);
    }
  }
  EXPECT_GT(mounted, 1000);
}

}  // namespace
