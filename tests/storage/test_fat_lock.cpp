// The FAT engine's open-file table: which second opens, removals and
// renames an open file refuses, a full table, and an unmount that forgets.
#include <vector>

#include "storage/fat/fat_lock.h"
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

// Each test starts on a fresh volume with dir/file.txt created and closed, so no table entry is
// held; TearDown unmounts.
class FatLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> work(4096);
    ASSERT_EQ(f_mkfs(&d_.disk, nullptr, work.data(), work.size()), FR_OK);
    ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
    ASSERT_EQ(f_mkdir(&fs_, "dir"), FR_OK);
    fat_file f;
    ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
  }
  void TearDown() override { f_unmount(&fs_); }

  RamDisk d_{512, 2048};
  fat_fs fs_{};
};

// The second open uses an upper-case path, so the table must treat it as the same file; readers
// share, while any writer, truncation or second appender is refused.
TEST_F(FatLock, SecondOpensFollowTheFirst) {
  constexpr uint8_t kAppend = FA_WRITE | FA_OPEN_APPEND;
  struct row {
    const char* what;
    uint8_t first, second;
    fat_result want;
  };
  for (const row& r : {row{"two readers", FA_READ, FA_READ, FR_OK},
                       row{"a reader, then a writer", FA_READ, FA_READ | FA_WRITE, FR_LOCKED},
                       row{"a reader, then a truncating open", FA_READ, FA_READ | FA_CREATE_ALWAYS, FR_LOCKED},
                       row{"a writer, then a reader", FA_WRITE, FA_READ, FR_LOCKED},
                       row{"an appender, then an appender", kAppend, kAppend, FR_LOCKED}}) {
    SCOPED_TRACE(r.what);
    fat_file a, b;
    ASSERT_EQ(f_open(&fs_, &a, "dir/file.txt", r.first), FR_OK);
    EXPECT_EQ(f_open(&fs_, &b, "DIR/FILE.TXT", r.second), r.want);
    if (r.want == FR_OK) {
      EXPECT_EQ(f_close(&b), FR_OK);
    }
    EXPECT_EQ(f_close(&a), FR_OK);
    ASSERT_EQ(f_open(&fs_, &b, "dir/file.txt", r.second), FR_OK);  // free again after the close
    EXPECT_EQ(f_close(&b), FR_OK);
  }
}

// While open, the file can be neither removed nor renamed, and its directory stays non-empty;
// after the close both succeed.
TEST_F(FatLock, AnOpenFileIsNeitherRemovedNorRenamed) {
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_unlink(&fs_, "dir/file.txt"), FR_LOCKED);
  EXPECT_EQ(f_rename(&fs_, "dir/file.txt", "moved.txt"), FR_LOCKED);
  EXPECT_EQ(f_unlink(&fs_, "dir"), FR_DENIED);  // not empty: its file is still there
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(f_rename(&fs_, "dir/file.txt", "moved.txt"), FR_OK);
  EXPECT_EQ(f_unlink(&fs_, "moved.txt"), FR_OK);
}

TEST_F(FatLock, AFullTableRefusesOpensAndCreatesNothing) {
  // kLockEntries files are held open to fill the table.
  std::vector<fat_file> files(fatint::kLockEntries);
  for (uint32_t i = 0; i < files.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(f_open(&fs_, &files[i], name.c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK) << i;
  }
  fat_file extra;
  // With the table full a create fails without leaving an entry, as the stat shows, and even
  // opening an existing file fails until a close frees a slot.
  EXPECT_EQ(f_open(&fs_, &extra, "one too many", FA_WRITE | FA_CREATE_NEW), FR_TOO_MANY_OPEN_FILES);
  fat_info info;
  EXPECT_EQ(f_stat(&fs_, "one too many", &info), FR_NO_FILE);
  EXPECT_EQ(f_open(&fs_, &extra, "dir/file.txt", FA_READ), FR_TOO_MANY_OPEN_FILES);
  ASSERT_EQ(f_close(&files[0]), FR_OK);
  EXPECT_EQ(f_open(&fs_, &extra, "dir/file.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_close(&extra), FR_OK);
  for (uint32_t i = 1; i < files.size(); ++i) EXPECT_EQ(f_close(&files[i]), FR_OK);
}

// Handles left open across an unmount are stale; their entries go with it.
TEST_F(FatLock, AnUnmountForgetsTheOpenFiles) {
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, "dir/file.txt", FA_WRITE), FR_OK);
  // The remount starts with an empty table: the old handle is rejected and the file it held can be
  // removed.
  ASSERT_EQ(f_unmount(&fs_), FR_OK);
  ASSERT_EQ(f_mount(&fs_, &d_.disk), FR_OK);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
  EXPECT_EQ(f_unlink(&fs_, "dir/file.txt"), FR_OK);
}

}  // namespace
