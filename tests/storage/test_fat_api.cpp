// The FAT engine's calls on a fresh volume: the result of each misuse, the
// generated 8.3 names, directory growth past one cluster, a full volume,
// write protection, stale handles and a lock that times out.
#include <mutex>
#include <thread>

#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

// Each test gets a fresh formatted RAM volume holding dir, dir/sub and dir/file.txt with "hello";
// nothing unmounts it.
class FatApi : public ::testing::Test {
 protected:
  // Formatting comes before the mount, and dir must exist before dir/sub can be made; any failure
  // here aborts the test.
  void SetUp() override {
    std::vector<uint8_t> work(4096);
    ASSERT_EQ(f_mkfs(&d_.disk, nullptr, work.data(), work.size()), FR_OK);
    ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
    ASSERT_EQ(f_mkdir(&fs_, "dir"), FR_OK);
    ASSERT_EQ(f_mkdir(&fs_, "dir/sub"), FR_OK);
    put("dir/file.txt", "hello");
  }
  // Returns the open result if the open fails, else the write result; the close result and the
  // count written go unchecked, so a short write still reads as FR_OK.
  fat_result put(const char* p, const std::string& c, uint8_t mode = FA_WRITE | FA_CREATE_ALWAYS) {
    fat_file f;
    fat_result r = f_open(&fs_, &f, p, mode);
    if (r != FR_OK) return r;
    uint32_t done = 0;
    r = f_write(&f, c.data(), uint32_t(c.size()), &done);
    f_close(&f);
    return r;
  }
  std::string get(const char* p) {
    fat_file f;
    if (f_open(&fs_, &f, p, FA_READ) != FR_OK) return "<none>";
    std::string c(f_size(&f), '\0');
    uint32_t n = 0;
    f_read(&f, c.data(), uint32_t(c.size()), &n);
    f_close(&f);
    return c.substr(0, n);
  }

  RamDisk d_{512, 2048};  // 1 MiB FAT12
  fat_fs fs_{};
};

// Each call in the table runs while the array is built, in order; all are misuses that must leave
// the volume as it was.
TEST_F(FatApi, MisuseGivesItsResult) {
  fat_file f;
  fat_info info;
  struct Case {
    const char* name;
    fat_result got;
    fat_result want;
  };
  // Upper-case paths match the lower-case entries, so create-new and mkdir see them as existing.
  const Case cases[] = {
      {"create-new on an existing file", f_open(&fs_, &f, "dir/FILE.TXT", FA_WRITE | FA_CREATE_NEW), FR_EXIST},
      {"open a missing file", f_open(&fs_, &f, "dir/none", FA_READ), FR_NO_FILE},
      {"open under a missing directory", f_open(&fs_, &f, "none/x", FA_READ | FA_OPEN_ALWAYS), FR_NO_PATH},
      {"open under a file", f_open(&fs_, &f, "dir/file.txt/x", FA_READ), FR_NO_PATH},
      {"open a directory as a file", f_open(&fs_, &f, "dir/sub", FA_READ), FR_NO_FILE},
      {"open a directory to write", f_open(&fs_, &f, "dir/sub", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED},
      {"open the root as a file", f_open(&fs_, &f, "/", FA_READ), FR_INVALID_NAME},
      {"mkdir an existing name", f_mkdir(&fs_, "DIR"), FR_EXIST},
      {"remove a directory with entries", f_unlink(&fs_, "dir"), FR_DENIED},
      {"remove a missing file", f_unlink(&fs_, "dir/none"), FR_NO_FILE},
      {"rename onto an existing name", f_rename(&fs_, "dir/sub", "dir/file.txt"), FR_EXIST},
      {"rename a directory into itself", f_rename(&fs_, "dir", "dir/sub/dir"), FR_INVALID_NAME},
      {"name with '*'", f_open(&fs_, &f, "dir/a*b", FA_WRITE | FA_CREATE_NEW), FR_INVALID_NAME},
      {"name with ':'", f_mkdir(&fs_, "a:b"), FR_INVALID_NAME},
      {"name of only dots", f_mkdir(&fs_, "..."), FR_INVALID_NAME},
      {"name over 255 units", f_mkdir(&fs_, std::string(256, 'n').c_str()), FR_INVALID_NAME},
      {"stat the root", f_stat(&fs_, "", &info), FR_INVALID_NAME},
      {"opendir a file", [&] { fat_dir d; return f_opendir(&fs_, &d, "dir/file.txt"); }(), FR_NO_PATH},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A read-only handle refuses writes and truncation; once closed, the handle is an invalid
  // object.
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_READ), FR_OK);
  uint32_t n;
  EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
  EXPECT_EQ(f_truncate(&f), FR_DENIED);
  EXPECT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_WRITE), FR_OK);
  char b[4];
  EXPECT_EQ(f_read(&f, b, 4, &n), FR_DENIED);
  f_close(&f);
  // Proves the refused calls changed nothing.
  EXPECT_EQ(get("dir/file.txt"), "hello");
}

TEST_F(FatApi, ModesPositionAndCaseOnlyRename) {
  EXPECT_EQ(put("dir/file.txt", " world", FA_WRITE | FA_OPEN_APPEND), FR_OK);
  EXPECT_EQ(get("dir/file.txt"), "hello world");
  EXPECT_EQ(put("dir/file.txt", "new", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(get("dir/file.txt"), "new");
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_READ | FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, 1000), FR_OK);  // past the end of a writable file extends it
  EXPECT_EQ(f_size(&f), 1000u);
  uint32_t n;
  ASSERT_EQ(f_write(&f, "!", 1, &n), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(get("dir/file.txt").size(), 1001u);
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_READ), FR_OK);
  ASSERT_EQ(f_lseek(&f, 5000), FR_OK);  // a read-only handle stops at the end
  EXPECT_EQ(f_tell(&f), 1001u);
  f_close(&f);

  // A case-only rename succeeds although the new name matches the old entry; the old spelling
  // still finds it, fname keeps the new case and the 8.3 name is upper case.
  ASSERT_EQ(f_rename(&fs_, "dir/file.txt", "dir/File.TXT"), FR_OK);
  fat_info info;
  ASSERT_EQ(f_stat(&fs_, "dir/file.txt", &info), FR_OK);
  EXPECT_STREQ(info.fname, "File.TXT");
  EXPECT_STREQ(info.altname, "FILE.TXT");
  EXPECT_EQ(info.fdate, 0x5A2C);
  EXPECT_EQ(info.ftime, 0x6000);
  ASSERT_EQ(f_unlink(&fs_, "dir/sub"), FR_OK);
  EXPECT_EQ(f_stat(&fs_, "dir/sub", &info), FR_NO_FILE);
}

TEST_F(FatApi, ShortNamesGetTailsAndDirectoriesGrow) {
  struct Case {
    const char* name;
    const char* alt;
  };
  // Names that fit 8.3 in one case keep themselves as the short name, and Mixed.txt is just
  // upper-cased; the others get a body of up to six characters plus ~N, e.g. "A long file name
  // 2.txt" drops its spaces to ALONGFILENAME, keeps ALONGF and, with ~1 taken, gets ~2.
  const Case cases[] = {
      {"A long file name.txt", "ALONGF~1.TXT"}, {"A long file name 2.txt", "ALONGF~2.TXT"},
      {"a long file name 3.txt", "ALONGF~3.TXT"}, {"lower.txt", "lower.txt"},
      {"UPPER.TXT", "UPPER.TXT"}, {"Mixed.txt", "MIXED.TXT"},
      {"two.dots.txt", "TWODOT~1.TXT"}, {"x.long", "X~1.LON"},
      {"with space", "WITHSP~1"}, {".hidden", "HIDDEN~1"},
  };
  // Entries pile up in one directory, so each expected tail depends on the cases before it.
  for (const Case& c : cases) {
    ASSERT_EQ(put((std::string("dir/") + c.name).c_str(), c.name), FR_OK) << c.name;
    fat_info info;
    ASSERT_EQ(f_stat(&fs_, (std::string("dir/") + c.name).c_str(), &info), FR_OK);
    EXPECT_STREQ(info.altname, c.alt) << c.name;
    EXPECT_STREQ(info.fname, c.name);
  }
  // 300 entries with long names need many 512-byte clusters of directory.
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(put(("dir/sub/entry number " + std::to_string(i)).c_str(), std::to_string(i)), FR_OK) << i;
  // 150 keys mean every create survived the directory's growth.
  Tree t;
  ASSERT_EQ(engine_tree(&fs_, "dir/sub", &t), FR_OK);
  EXPECT_EQ(t.size(), 150u);
  EXPECT_EQ(t["dir/sub/entry number 149"], "149");
}

// A create takes the lowest free ~N tail (tails past 9 shorten the body)
// and the first run of deleted entries that fits, ahead of the directory's
// end; a directory made the same way does too.
TEST_F(FatApi, CreatesReuseFreedTailsAndDeletedEntries) {
  auto name = [](int i) { return "dir/sub/A long file name " + std::to_string(i) + ".txt"; };
  // From ~10 on the tail is wider, so number 12 shortens the body to ALONG.
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(put(name(i).c_str(), "x"), FR_OK) << i;
  fat_info info;
  ASSERT_EQ(f_stat(&fs_, name(12).c_str(), &info), FR_OK);
  EXPECT_STREQ(info.altname, "ALONG~12.TXT");
  ASSERT_EQ(f_unlink(&fs_, name(2).c_str()), FR_OK);
  ASSERT_EQ(f_unlink(&fs_, name(5).c_str()), FR_OK);
  // Three entries each: the new name fits where number 2 was.
  ASSERT_EQ(put("dir/sub/A long file name X.txt", "y"), FR_OK);
  // Tails are unique per whole 8.3 name, so this directory with no extension can take ~1.
  ASSERT_EQ(f_mkdir(&fs_, "dir/sub/A long file name Y"), FR_OK);
  std::vector<std::pair<std::string, std::string>> order;
  fat_dir d;
  ASSERT_EQ(f_opendir(&fs_, &d, "dir/sub"), FR_OK);
  // Stops on an error, on the empty name that ends the directory, or after 64 entries; names
  // starting with '.' are the dot entries and are skipped.
  for (int i = 0; i < 64 && f_readdir(&d, &info) == FR_OK && info.fname[0]; ++i)
    if (info.fname[0] != '.') order.emplace_back(info.fname, info.altname);
  f_closedir(&d);
  // Twelve made, two removed, two added: X sits where number 2 was, Y where number 5 was.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order[1], std::make_pair(std::string("A long file name X.txt"), std::string("ALONGF~2.TXT")));
  EXPECT_EQ(order[4], std::make_pair(std::string("A long file name Y"), std::string("ALONGF~1")));
}

TEST_F(FatApi, AFullVolumeGivesShortWritesAndFreeingGivesSpaceBack) {
  uint32_t free0 = 0, csize = 0, nent = 0;
  ASSERT_EQ(f_getfree(&fs_, &free0, &csize, &nent), FR_OK);
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, "big", FA_WRITE | FA_CREATE_NEW), FR_OK);
  std::string chunk(3000, 'b');  // not whole clusters: the last write fills part way
  uint32_t total = 0, n = 0;
  // 1000 chunks come to about 3 MB, more than the 1 MiB volume holds, so a short write is expected
  // before the cap.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(f_write(&f, chunk.data(), uint32_t(chunk.size()), &n), FR_OK);
    ASSERT_EQ(f_sync(&f), FR_OK);  // the last, short write alone must mark the entry
    total += n;
    // A full volume shows as FR_OK with fewer bytes written than asked.
    if (n < chunk.size()) break;
  }
  // Every free cluster ends up in the file: e.g. 1000 free one-sector clusters would give 1000 × 1
  // × 512 = 512000 bytes.
  EXPECT_EQ(total, free0 * csize * 512);
  ASSERT_EQ(f_close(&f), FR_OK);
  fat_info info;
  ASSERT_EQ(f_stat(&fs_, "big", &info), FR_OK);
  EXPECT_EQ(info.fsize, total);
  uint32_t free1 = 1;
  ASSERT_EQ(f_getfree(&fs_, &free1, nullptr, nullptr), FR_OK);
  EXPECT_EQ(free1, 0u);
  // A new directory needs a cluster of its own, so with none free mkdir is refused.
  EXPECT_EQ(f_mkdir(&fs_, "no room"), FR_DENIED);
  ASSERT_EQ(f_unlink(&fs_, "big"), FR_OK);
  ASSERT_EQ(f_getfree(&fs_, &free1, nullptr, nullptr), FR_OK);
  EXPECT_EQ(free1, free0);
}

TEST_F(FatApi, ProtectionStaleHandlesAndLockTimeOut) {
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_READ), FR_OK);
  // Unmounting makes f stale, and calls on the unmounted fs report it not enabled.
  ASSERT_EQ(f_unmount(&fs_), FR_OK);
  char b[8];
  uint32_t n;
  EXPECT_EQ(f_read(&f, b, 8, &n), FR_INVALID_OBJECT);
  EXPECT_EQ(f_mkdir(&fs_, "x"), FR_NOT_ENABLED);

  // A write-protected disk still mounts and reads, but each change tried below, formatting
  // included, is refused.
  d_.protect = true;
  ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
  EXPECT_EQ(f_read(&f, b, 8, &n), FR_INVALID_OBJECT);  // from the earlier mount
  EXPECT_EQ(get("dir/file.txt"), "hello");
  EXPECT_EQ(f_mkdir(&fs_, "x"), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_unlink(&fs_, "dir/file.txt"), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_WRITE), FR_WRITE_PROTECTED);
  std::vector<uint8_t> work(4096);
  EXPECT_EQ(f_mkfs(&d_.disk, nullptr, work.data(), work.size()), FR_WRITE_PROTECTED);
  ASSERT_EQ(f_unmount(&fs_), FR_OK);

  d_.protect = false;
  static int refusals;
  refusals = 0;  // also when the test runs again
  // The first call takes refusals to 1, and 1 > 1 is false, so the mount gets the lock; the second
  // makes it 2 and returns 0.
  d_.disk.lock = [](void*) { return ++refusals > 1 ? 0 : 1; };  // granted for the mount only
  d_.disk.unlock = [](void*) {};
  ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
  fat_info info;
  EXPECT_EQ(f_stat(&fs_, "dir/file.txt", &info), FR_TIMEOUT);
}

// Two threads share one volume through the lock hook, each writing and
// reading back its own files.
TEST_F(FatApi, ThreadsShareAVolumeThroughTheLock) {
  // Static so the captureless hooks can reach it; recursive, so a thread that locks again while
  // holding it does not block itself.
  static std::recursive_mutex m;
  d_.disk.lock = [](void*) { m.lock(); return 1; };
  d_.disk.unlock = [](void*) { m.unlock(); };
  ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
  // Each thread uses its own paths, so only shared volume state can make a read back differ.
  auto worker = [this](int id) {
    for (int i = 0; i < 20; ++i) {
      std::string p = "dir/thread " + std::to_string(id) + " file " + std::to_string(i);
      std::string c = bytes_of(100 + 37 * i, uint32_t(id * 100 + i));
      EXPECT_EQ(put(p.c_str(), c), FR_OK);
      EXPECT_EQ(get(p.c_str()), c);
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  Tree t;
  ASSERT_EQ(engine_tree(&fs_, "dir", &t), FR_OK);
  EXPECT_EQ(t.size(), 42u);  // 40 files, "sub" and "file.txt"
}

}  // namespace
