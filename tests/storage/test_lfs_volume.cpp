// Whole-volume calls of the littlefs engine: the minor-version upgrade of an
// older volume, the walk over blocks in use, growing a volume, metadata
// compaction on request, and directory positions.
#include <set>

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

uint32_t disk_version(lfs_t* lfs) {
  lfs_fsinfo info{};
  EXPECT_EQ(lfs_fs_stat(lfs, &info), 0);
  return info.disk_version;
}

int write_all(lfs_t* lfs, const char* path, int flags, const std::vector<uint8_t>& data) {
  lfs_file_t f;
  int err = lfs_file_open(lfs, &f, path, flags);
  if (err) return err;
  const lfs_ssize_t n = lfs_file_write(lfs, &f, data.data(), lfs_size_t(data.size()));
  err = lfs_file_close(lfs, &f);
  return n != lfs_ssize_t(data.size()) ? (n < 0 ? int(n) : LFS_ERR_IO) : err;
}

// A volume of minor version 2.0 (made by the reference implementation, its
// version field then set to 2.0) reads as it is and stays 2.0 while only
// read; whatever change comes first writes 2.1 into its superblock entry.
TEST(LfsVolume, OlderMinorVersionIsRaisedByTheFirstChange) {
  const std::string manifest = read_text(data_path("lfs-b512-u16-v20.manifest"));
  struct Change {
    const char* name;
    int (*run)(lfs_t*);
  };
  const Change changes[] = {
      {"mkdir", [](lfs_t* l) { return lfs_mkdir(l, "new"); }},
      {"append", [](lfs_t* l) { return write_all(l, "readme.txt", LFS_O_WRONLY | LFS_O_APPEND, {'!'}); }},
      {"remove", [](lfs_t* l) { return lfs_remove(l, "docs/small.txt"); }},
      {"open for writing", [](lfs_t* l) {
         lfs_file_t f;
         int err = lfs_file_open(l, &f, "docs/big.bin", LFS_O_RDWR);
         return err ? err : lfs_file_close(l, &f);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    RamBd bd(512, 64, 16);
    bd.data = load_image("lfs-b512-u16-v20.img.gz");
    ASSERT_EQ(bd.data.size(), 512u * 64);
    lfs_t lfs;
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(disk_version(&lfs), 0x00020000u);
    std::string listing;
    ASSERT_EQ(walk(&lfs, "", &listing), 0);
    EXPECT_EQ(listing, manifest);
    EXPECT_EQ(bd.progs, 0u);
    EXPECT_EQ(disk_version(&lfs), 0x00020000u);

    ASSERT_EQ(c.run(&lfs), 0);
    EXPECT_EQ(disk_version(&lfs), 0x00020001u);
    ASSERT_EQ(lfs_unmount(&lfs), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(disk_version(&lfs), 0x00020001u);
    save(bd, &lfs, std::string("upgraded-") + c.name);
    lfs_unmount(&lfs);
  }
}

struct BlockSet {
  std::set<lfs_block_t> blocks;
  size_t calls = 0;
  static int add(void* data, lfs_block_t b) {
    auto* self = static_cast<BlockSet*>(data);
    self->blocks.insert(b);
    self->calls++;
    return 0;
  }
};

// The walk names the superblock pair, every block of a file (synced or
// being written) and nothing outside the volume; its count is lfs_fs_size's;
// a callback's non-zero return ends it.
TEST(LfsVolume, TraverseNamesEveryBlockInUse) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
  ASSERT_EQ(write_all(&lfs, "d/inline", LFS_O_WRONLY | LFS_O_CREAT, pattern(20, 1)), 0);
  BlockSet before;
  ASSERT_EQ(lfs_fs_traverse(&lfs, BlockSet::add, &before), 0);
  ASSERT_EQ(write_all(&lfs, "d/big", LFS_O_WRONLY | LFS_O_CREAT, pattern(20000, 2)), 0);
  lfs_file_t open;
  ASSERT_EQ(lfs_file_open(&lfs, &open, "unsynced", LFS_O_WRONLY | LFS_O_CREAT), 0);
  const auto data = pattern(5000, 3);
  ASSERT_EQ(lfs_file_write(&lfs, &open, data.data(), lfs_size_t(data.size())), 5000);

  BlockSet after;
  ASSERT_EQ(lfs_fs_traverse(&lfs, BlockSet::add, &after), 0);
  EXPECT_EQ(lfs_ssize_t(after.calls), lfs_fs_size(&lfs));
  EXPECT_TRUE(after.blocks.count(0) && after.blocks.count(1));
  EXPECT_LT(*after.blocks.rbegin(), 256u);
  // 25000 bytes of data in 512-byte blocks, less their pointers.
  EXPECT_GE(after.blocks.size(), before.blocks.size() + 25000 / 512);

  struct Stop {
    int calls = 0;
  } stop;
  EXPECT_EQ(lfs_fs_traverse(&lfs, [](void* d, lfs_block_t) { return ++static_cast<Stop*>(d)->calls, 7; },
                            &stop),
            7);
  EXPECT_EQ(stop.calls, 1);
  ASSERT_EQ(lfs_file_close(&lfs, &open), 0);
  lfs_unmount(&lfs);
}

// A full volume grown onto more of its device takes data past its old end,
// and the new count is the volume's from then on.
TEST(LfsVolume, GrowTakesDataPastTheOldEnd) {
  RamBd bd(512, 128, 16);
  bd.cfg.block_count = 64;
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  // Fill the 64 blocks.
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "first", LFS_O_WRONLY | LFS_O_CREAT), 0);
  const auto chunk = pattern(500, 4);
  lfs_size_t first = 0;
  for (int i = 0; i < 200; i++) {
    const lfs_ssize_t n = lfs_file_write(&lfs, &f, chunk.data(), lfs_size_t(chunk.size()));
    if (n < 0) {
      ASSERT_EQ(n, LFS_ERR_NOSPC);
      break;
    }
    ASSERT_EQ(lfs_file_sync(&lfs, &f), 0);
    first += lfs_size_t(n);
  }
  lfs_file_close(&lfs, &f);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(lfs_fs_grow(&lfs, 128), LFS_ERR_INVAL);  // more than the configured device
  ASSERT_EQ(lfs_unmount(&lfs), 0);

  bd.cfg.block_count = 0;  // take the volume's count
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  EXPECT_EQ(lfs_fs_grow(&lfs, 32), LFS_ERR_INVAL);
  EXPECT_EQ(lfs_fs_grow(&lfs, 64), 0);
  ASSERT_EQ(lfs_fs_grow(&lfs, 128), 0);
  const auto second = pattern(40 * 500, 5);
  ASSERT_EQ(write_all(&lfs, "second", LFS_O_WRONLY | LFS_O_CREAT, second), 0);
  EXPECT_GT(lfs_fs_size(&lfs), 64);
  ASSERT_EQ(lfs_unmount(&lfs), 0);

  bd.cfg.block_count = 64;
  EXPECT_EQ(lfs_mount(&lfs, &bd.cfg), LFS_ERR_INVAL);
  bd.cfg.block_count = 128;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  lfs_fsinfo info{};
  ASSERT_EQ(lfs_fs_stat(&lfs, &info), 0);
  EXPECT_EQ(info.block_count, 128u);
  lfs_info st;
  ASSERT_EQ(lfs_stat(&lfs, "first", &st), 0);
  EXPECT_EQ(st.size, first);
  std::vector<uint8_t> back(second.size());
  ASSERT_EQ(lfs_file_open(&lfs, &f, "second", LFS_O_RDONLY), 0);
  EXPECT_EQ(lfs_file_read(&lfs, &f, back.data(), lfs_size_t(back.size())), lfs_ssize_t(back.size()));
  lfs_file_close(&lfs, &f);
  EXPECT_TRUE(back == second);
  save(bd, &lfs, "grown-b512-u16");
  lfs_unmount(&lfs);
}

// lfs_fs_gc compacts a pair filled past the threshold, so that the commits
// after it fit without compacting; a pair with room is left alone.
TEST(LfsVolume, GcCompactsAFullPair) {
  RamBd bd(512, 64, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(write_all(&lfs, "f", LFS_O_WRONLY | LFS_O_CREAT, {'x'}), 0);
  auto commit = [&](uint8_t v) { return lfs_setattr(&lfs, "f", 'a', &v, 1); };
  // Commit until the root pair compacts by itself, then count the commits
  // that fill it again.
  auto commits_to_compaction = [&] {
    const uint64_t erases = bd.erases;
    int n = 0;
    while (bd.erases == erases && n < 1000 && commit(uint8_t(n)) == 0) n++;
    return n;
  };
  commits_to_compaction();
  const int full = commits_to_compaction();
  ASSERT_GT(full, 4);
  ASSERT_LT(full, 1000);
  for (int i = 0; i < full - 1; i++) ASSERT_EQ(commit(uint8_t(i)), 0);
  const uint64_t erases = bd.erases;
  ASSERT_EQ(lfs_fs_gc(&lfs), 0);
  EXPECT_EQ(bd.erases, erases + 1);
  ASSERT_EQ(lfs_fs_gc(&lfs), 0);
  EXPECT_EQ(bd.erases, erases + 1);
  ASSERT_EQ(commit(1), 0);
  EXPECT_EQ(bd.erases, erases + 1);
  lfs_unmount(&lfs);
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  uint8_t v = 0;
  EXPECT_EQ(lfs_getattr(&lfs, "f", 'a', &v, 1), 1);
  EXPECT_EQ(v, 1);
  lfs_unmount(&lfs);
}

// Every position lfs_dir_tell gave leads lfs_dir_seek back to the same entry,
// across the pairs of a split directory; past the end reads nothing.
TEST(LfsVolume, DirSeekReturnsToTheToldEntry) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
  for (int i = 0; i < 40; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "d/file-with-a-long-name-%02d", i);
    ASSERT_EQ(write_all(&lfs, name, LFS_O_WRONLY | LFS_O_CREAT, {}), 0);
  }
  lfs_dir_t dir;
  ASSERT_EQ(lfs_dir_open(&lfs, &dir, "d"), 0);
  std::vector<std::pair<lfs_soff_t, std::string>> seen;
  lfs_info info;
  for (;;) {
    const lfs_soff_t at = lfs_dir_tell(&lfs, &dir);
    const int r = lfs_dir_read(&lfs, &dir, &info);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    seen.emplace_back(at, info.name);
  }
  ASSERT_EQ(seen.size(), 42u);
  const lfs_soff_t end = lfs_dir_tell(&lfs, &dir);
  for (size_t k : {size_t(30), size_t(0), size_t(1), size_t(2), size_t(41), size_t(17), size_t(29)}) {
    SCOPED_TRACE(k);
    ASSERT_EQ(lfs_dir_seek(&lfs, &dir, lfs_off_t(seen[k].first)), 0);
    EXPECT_EQ(lfs_dir_tell(&lfs, &dir), seen[k].first);
    ASSERT_EQ(lfs_dir_read(&lfs, &dir, &info), 1);
    EXPECT_EQ(info.name, seen[k].second);
  }
  for (lfs_off_t past : {lfs_off_t(end), lfs_off_t(end + 5)}) {
    ASSERT_EQ(lfs_dir_seek(&lfs, &dir, past), 0);
    EXPECT_EQ(lfs_dir_read(&lfs, &dir, &info), 0);
  }
  ASSERT_EQ(lfs_dir_rewind(&lfs, &dir), 0);
  ASSERT_EQ(lfs_dir_read(&lfs, &dir, &info), 1);
  EXPECT_STREQ(info.name, ".");
  ASSERT_EQ(lfs_dir_close(&lfs, &dir), 0);
  lfs_unmount(&lfs);
}

}  // namespace
