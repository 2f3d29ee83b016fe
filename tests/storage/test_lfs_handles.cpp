// The littlefs engine keeps open files and directories right while other
// calls change the volume under them: files moving from inline to blocks,
// entries removed during a listing, pairs that move, renames next to open
// handles.

#include <set>

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

std::string listing_of(lfs_t* lfs) {
  std::string l;
  EXPECT_EQ(walk(lfs, "", &l), 0);
  return l;
}

std::vector<uint8_t> read_all(lfs_t* lfs, const char* path) {
  std::vector<uint8_t> out;
  lfs_file_t f;
  if (lfs_file_open(lfs, &f, path, LFS_O_RDONLY) != 0) return out;
  uint8_t buf[300];
  lfs_ssize_t n;
  while ((n = lfs_file_read(lfs, &f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  lfs_file_close(lfs, &f);
  return out;
}

// Names read from an open directory, "." and ".." left out.
std::vector<std::string> read_names(lfs_t* lfs, lfs_dir_t* d) {
  std::vector<std::string> names;
  lfs_info info;
  int r;
  while ((r = lfs_dir_read(lfs, d, &info)) > 0 && names.size() < 1000) {
    if (std::strcmp(info.name, ".") && std::strcmp(info.name, "..")) names.push_back(info.name);
  }
  EXPECT_EQ(r, 0);
  return names;
}

// A file that started inline and now grows into blocks is open while
// something walks every block in use: the walk must not take the inline
// bytes for a skip-list. The walks run from lfs_fs_size, lfs_fs_gc, and the
// allocator refilling its window (a one-byte lookahead refills every eight
// blocks).
TEST(LfsHandles, FileLeavingInlineDuringWalks) {
  struct Case {
    const char* walk;
    int (*run)(lfs_t*);
  } walks[] = {
      {"fs_size", [](lfs_t* l) { return int(std::min<lfs_ssize_t>(lfs_fs_size(l), 0)); }},
      {"fs_gc", [](lfs_t* l) { return lfs_fs_gc(l); }},
      {"mkdir", [](lfs_t* l) {
         int err = lfs_mkdir(l, "dir");
         return err ? err : lfs_remove(l, "dir");
       }},
  };
  for (const Case& w : walks) {
    for (lfs_size_t first : {1u, 58u, 64u}) {
      SCOPED_TRACE(std::string(w.walk) + " after " + std::to_string(first) + " inline bytes");
      RamBd bd(512, 128, 16);  // inline files up to 64 bytes
      bd.cfg.lookahead_size = 1;
      lfs_t lfs;
      format_mount(&lfs, &bd.cfg);
      auto data = pattern(3000, first);
      lfs_file_t f;
      ASSERT_EQ(lfs_file_open(&lfs, &f, "grow", LFS_O_WRONLY | LFS_O_CREAT), 0);
      ASSERT_EQ(lfs_file_write(&lfs, &f, data.data(), first), lfs_ssize_t(first));
      ASSERT_EQ(lfs_file_write(&lfs, &f, &data[first], 100), 100);
      EXPECT_EQ(w.run(&lfs), 0);
      ASSERT_EQ(lfs_file_write(&lfs, &f, &data[first + 100], 3000 - first - 100),
                lfs_ssize_t(3000 - first - 100));
      EXPECT_EQ(w.run(&lfs), 0);
      ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
      EXPECT_GT(lfs_fs_size(&lfs), 0);
      EXPECT_EQ(read_all(&lfs, "grow"), data);
      lfs_unmount(&lfs);
    }
  }
}

// An inline entry larger than this mount's cache, rewritten at its start:
// the bytes past the write come from the entry.
TEST(LfsHandles, RewritingTheStartOfALargeInlineFileKeepsTheRest) {
  RamBd bd(4096, 64, 16);
  bd.cfg.cache_size = 512;
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  auto data = pattern(400, 9);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "big-inline", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, data.data(), 400), 400);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_unmount(&lfs);
  bd.cfg.cache_size = 64;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  ASSERT_EQ(lfs_file_open(&lfs, &f, "big-inline", LFS_O_RDWR), 0);
  ASSERT_EQ(lfs_file_seek(&lfs, &f, 10, LFS_SEEK_SET), 10);
  ASSERT_EQ(lfs_file_write(&lfs, &f, "0123456789", 10), 10);
  EXPECT_GT(lfs_fs_size(&lfs), 0);
  EXPECT_EQ(lfs_file_size(&lfs, &f), 400);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  std::memcpy(&data[10], "0123456789", 10);
  EXPECT_EQ(read_all(&lfs, "big-inline"), data);
  lfs_unmount(&lfs);
}

// Renames whose commits walk the volume while files are open beside them:
// pairs move every other erase (the superblock pair instead checks how full
// the volume is) and the allocation window refills every eight blocks.
TEST(LfsHandles, RenamesThatAllocateWithFilesOpen) {
  RamBd bd(512, 128, 16);
  bd.cfg.block_cycles = 2;
  bd.cfg.lookahead_size = 1;
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "a"), 0);
  ASSERT_EQ(lfs_mkdir(&lfs, "b"), 0);
  auto big = pattern(2000, 1);
  lfs_file_t open_file;
  ASSERT_EQ(lfs_file_open(&lfs, &open_file, "a/open", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &open_file, big.data(), 1000), 1000);
  for (int i = 0; i < 60; i++) {
    SCOPED_TRACE(i);
    lfs_file_t f;
    const std::string name = "a/f" + std::to_string(i % 3);
    ASSERT_EQ(lfs_file_open(&lfs, &f, name.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0);
    ASSERT_EQ(lfs_file_write(&lfs, &f, big.data(), 700), 700);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    const std::string to = (i % 2 ? "g" : "b/g") + std::to_string(i % 3);
    ASSERT_EQ(lfs_rename(&lfs, name.c_str(), to.c_str()), 0);
  }
  ASSERT_EQ(lfs_file_write(&lfs, &open_file, &big[1000], 1000), 1000);
  ASSERT_EQ(lfs_file_close(&lfs, &open_file), 0);
  EXPECT_EQ(read_all(&lfs, "a/open"), big);
  lfs_unmount(&lfs);
}

// Removing the entry just read, or all of them, during a listing: every
// entry comes once and the listing ends. Small blocks spread the directory
// over several pairs, which empty and leave the list.
TEST(LfsHandles, ListingWhileRemovingEntries) {
  struct Case {
    const char* what;
    lfs_size_t block_size;
    int files;
  } cases[] = {{"one pair", 4096, 5}, {"several pairs", 128, 30}, {"many pairs", 512, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RamBd bd(c.block_size, 512, 8);
    lfs_t lfs;
    format_mount(&lfs, &bd.cfg);
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    std::set<std::string> want;
    for (int i = 0; i < c.files; i++) {
      char n[32];
      std::snprintf(n, sizeof n, "entry%03d", i);
      want.insert(n);
      lfs_file_t f;
      ASSERT_EQ(lfs_file_open(&lfs, &f, ("d/" + std::string(n)).c_str(), LFS_O_WRONLY | LFS_O_CREAT), 0);
      ASSERT_EQ(lfs_file_write(&lfs, &f, n, 8), 8);
      ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    }
    lfs_dir_t d;
    ASSERT_EQ(lfs_dir_open(&lfs, &d, "d"), 0);
    std::vector<std::string> seen;
    lfs_info info;
    int r;
    while ((r = lfs_dir_read(&lfs, &d, &info)) > 0 && seen.size() < 1000) {
      if (!std::strcmp(info.name, ".") || !std::strcmp(info.name, "..")) continue;
      seen.push_back(info.name);
      ASSERT_EQ(lfs_remove(&lfs, ("d/" + std::string(info.name)).c_str()), 0) << info.name;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen, std::vector<std::string>(want.begin(), want.end()));
    EXPECT_EQ(lfs_dir_read(&lfs, &d, &info), 0);
    ASSERT_EQ(lfs_dir_rewind(&lfs, &d), 0);
    EXPECT_TRUE(read_names(&lfs, &d).empty());
    ASSERT_EQ(lfs_dir_close(&lfs, &d), 0);
    EXPECT_EQ(lfs_remove(&lfs, "d"), 0);
    EXPECT_EQ(listing_of(&lfs), "");
    lfs_unmount(&lfs);
  }
}

// A directory handle stays on its directory while the directory's pairs
// move (every compaction moves them with block_cycles 1) and split.
TEST(LfsHandles, OpenDirectoryFollowsMovingPairs) {
  struct Case {
    const char* what;
    lfs_size_t block_size;
    int32_t cycles;
    int rounds;
  } cases[] = {{"moving", 512, 1, 40}, {"moving every other time", 512, 2, 40},
               {"splitting and moving", 256, 1, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RamBd bd(c.block_size, 256, 16);
    bd.cfg.block_cycles = c.cycles;
    lfs_t lfs;
    format_mount(&lfs, &bd.cfg);
    ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
    for (const char* n : {"d/keep1", "d/keep2"}) {
      lfs_file_t f;
      ASSERT_EQ(lfs_file_open(&lfs, &f, n, LFS_O_WRONLY | LFS_O_CREAT), 0);
      ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    }
    lfs_dir_t d;
    ASSERT_EQ(lfs_dir_open(&lfs, &d, "d"), 0);
    lfs_info info;
    for (int i = 0; i < 3; i++) ASSERT_EQ(lfs_dir_read(&lfs, &d, &info), 1);  // ".", "..", keep1
    EXPECT_STREQ(info.name, "keep1");
    std::vector<std::string> want = {"keep1", "keep2"};
    for (int i = 0; i < c.rounds; i++) {
      SCOPED_TRACE(i);
      const std::string n = "d/t" + std::to_string(100 + i);
      lfs_file_t f;
      ASSERT_EQ(lfs_file_open(&lfs, &f, n.c_str(), LFS_O_WRONLY | LFS_O_CREAT), 0);
      ASSERT_EQ(lfs_file_write(&lfs, &f, "x", 1), 1);
      ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
      if (i % 3) {
        ASSERT_EQ(lfs_remove(&lfs, n.c_str()), 0);
      } else {
        want.push_back(n.substr(2));
      }
    }
    std::vector<std::string> rest = read_names(&lfs, &d);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), "keep2");
    ASSERT_EQ(lfs_dir_rewind(&lfs, &d), 0);
    std::sort(want.begin(), want.end(), Model::before);
    EXPECT_EQ(read_names(&lfs, &d), want);
    ASSERT_EQ(lfs_dir_close(&lfs, &d), 0);
    lfs_unmount(&lfs);
  }
}

}  // namespace
