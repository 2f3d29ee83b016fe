// The FAT file system type on raw RAM flash, seen through vufs paths:
// attach rules, geometry and drives, codes and modes, parent directories,
// listings (in RAM and on the volume), time stamps, positions, sync, the
// open-file rules, and threads sharing one mount.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vtime.h"
#include "fs/fsrtc.h"
#include "storage/fsfat_internal.h"
#include "tests/core/vthread_fixture.h"
#include "tests/storage/fsfat_fixture.h"

namespace {

using namespace fsfat_test;

constexpr uint32_t kRW = VUFS_READ | VUFS_WRITE;
constexpr uint32_t kKind = VUFS_ATTR_FILE | VUFS_ATTR_DIR;

uint32_t seconds_of(int year, int month, int day, int hour, int minute, int second) {
  vtime_tm tm{second, minute, hour, day, month - 1, year - 1900, 0, 0, 0};
  return vtime_from_tm(&tm);
}

// ---- attach, geometry, drives ------------------------------------------------------

TEST(FsfatAttach, WantsAnOpenRawFlashFile) {
  ram_device record_dev(16, 8);
  flash_mount record_flash(&record_dev.drv);
  fat_mount m;
  EXPECT_EQ(m.attach(record_flash.file(), true), VERR_INVAL);
  EXPECT_EQ(m.attach(nullptr, true), VERR_INVAL);
  vhandle ram_file = vufs_open(VUFS_RAM_PREFIX ".", kRW | VUFS_CREATE, 0, nullptr, nullptr);
  ASSERT_NE(ram_file, nullptr);
  EXPECT_EQ(m.attach(ram_file, true), VERR_INVAL);
  vufs_close(ram_file);

  ram_stack s(512, 512);
  EXPECT_EQ(s.attach(false), -113);  // blank, and no format flag
  ASSERT_EQ(s.attach(true), 0);
  EXPECT_EQ(s.fat.attach_again(), VERR_EXISTS);
  EXPECT_EQ(s.fat.remount(), 0);  // now it holds a volume
}

// Sectors are erase blocks capped at 4096 bytes; a fresh FAT12/16 volume
// has nothing in use, and a file uses whole clusters.
TEST(FsfatAttach, GeometryFollowsTheEraseBlock) {
  struct row {
    uint32_t erase, blocks, sector;
  };
  for (const row& r : {row{65536, 64, 4096}, row{4096, 512, 4096}, row{512, 4096, 512}}) {
    SCOPED_TRACE(r.erase);
    ram_stack s(r.blocks, r.erase);
    ASSERT_EQ(s.attach(true), 0);
    const uint8_t* boot = s.dev.at(0);
    EXPECT_EQ(boot[11] | boot[12] << 8, int(r.sector));
    const uint32_t cluster = r.sector * boot[13];
    uint64_t total = 0, used = 0;
    ASSERT_EQ(s.fat.statfs(&total, &used), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_GT(total, uint64_t{r.blocks} * r.erase * 9 / 10);
    EXPECT_LT(total, uint64_t{r.blocks} * r.erase);
    EXPECT_EQ(total % cluster, 0u);
    ASSERT_EQ(write_all(s.at("f.bin"), pattern(2 * cluster + 1, 1)), 0);
    ASSERT_EQ(s.fat.statfs(&total, &used), 0);
    EXPECT_EQ(used, 3u * cluster);
  }
}

// A format through fsfat keeps the last three erase blocks for its journal;
// a volume made afterwards over the whole device by another formatter (its
// journal marker still there) is used whole, and a file filling it reads
// back after a remount.
TEST(FsfatAttach, AVolumeOverTheWholeDeviceIgnoresAnOldJournal) {
  constexpr uint32_t kBlocks = 256, kErase = 512;
  ram_stack s(kBlocks, kErase);
  ASSERT_EQ(s.attach(true), 0);
  uint64_t total = 0, used = 0;
  ASSERT_EQ(s.fat.statfs(&total, &used), 0);
  EXPECT_LE(total, uint64_t{kBlocks - FSFAT_JOURNAL_BLOCKS} * kErase);
  s.fat.detach();

  fattest::RamDisk whole(kErase, kBlocks);
  std::memcpy(whole.data.data(), s.dev.at(0), whole.data.size());
  std::vector<uint8_t> work(kErase);
  ASSERT_EQ(f_mkfs(&whole.disk, nullptr, work.data(), work.size()), FR_OK);
  std::memcpy(s.dev.at(0), whole.data.data(), whole.data.size());

  ASSERT_EQ(s.attach(false), 0);
  uint64_t whole_total = 0;
  ASSERT_EQ(s.fat.statfs(&whole_total, &used), 0);
  EXPECT_GT(whole_total, total);
  const bytes fill = pattern(uint32_t(whole_total), 7);
  ASSERT_EQ(write_all(s.at("fill.bin"), fill), 0);
  ASSERT_EQ(s.fat.remount(), 0);
  bytes back;
  ASSERT_EQ(read_all(s.at("fill.bin"), &back), 0);
  EXPECT_TRUE(back == fill);
}

// A format goes over a blank device only: one that holds a volume this
// mount cannot read (another sector size), littlefs or a boot sector
// signature is left as it was, unless the format is asked to go over it.
TEST(FsfatAttach, AFormatGoesOnlyOverABlankDevice) {
  constexpr uint32_t kBlocks = 2048, kErase = 512;
  fattest::RamDisk other(4096, kBlocks * kErase / 4096);  // FAT with 4096-byte sectors
  std::vector<uint8_t> work(4096);
  ASSERT_EQ(f_mkfs(&other.disk, nullptr, work.data(), work.size()), FR_OK);
  const struct {
    const char* name;
    std::function<void(uint8_t*)> lay;
  } cases[] = {
      {"FAT with other sectors", [&](uint8_t* d) { std::memcpy(d, other.data.data(), other.data.size()); }},
      {"littlefs", [](uint8_t* d) { std::memcpy(d + 8, "littlefs", 8); }},
      {"boot sector signature", [](uint8_t* d) { d[510] = 0x55, d[511] = 0xAA; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ram_stack s(kBlocks, kErase);
    c.lay(s.dev.at(0));
    const std::vector<uint8_t> before(s.dev.at(0), s.dev.at(0) + uint64_t{kBlocks} * kErase);
    EXPECT_EQ(s.attach(true), -113);
    EXPECT_TRUE(std::memcmp(before.data(), s.dev.at(0), before.size()) == 0);
    ASSERT_EQ(s.fat.attach_with(fsfat_arg{s.flash.file(), FSFAT_FORMAT_OVER, 0, 0}), 0);
    ASSERT_EQ(write_all(s.at("new.txt"), pattern(10, 1)), 0);
  }
}

// A volume without the journal never has its boot sector rewritten (a cut
// inside that write would lose the volume): exFAT's dirty flag stays as
// the formatter left it while files change.
TEST(FsfatAttach, WithoutTheJournalTheBootSectorStaysAsFound) {
  constexpr uint32_t kBlocks = 4096, kErase = 512;
  fattest::RamDisk whole(kErase, kBlocks);
  std::vector<uint8_t> work(kErase);
  const fat_mkfs_opt opt{FM_EXFAT, 0, 0, 0};
  ASSERT_EQ(f_mkfs(&whole.disk, &opt, work.data(), work.size()), FR_OK);
  ram_stack s(kBlocks, kErase);
  std::memcpy(s.dev.at(0), whole.data.data(), whole.data.size());
  const std::vector<uint8_t> boot(s.dev.at(0), s.dev.at(0) + kErase);
  ASSERT_EQ(s.attach(false), 0);
  ASSERT_EQ(write_all(s.at("d/f.bin"), pattern(5000, 2)), 0);
  EXPECT_TRUE(std::memcmp(boot.data(), s.dev.at(0), kErase) == 0);
  ASSERT_EQ(s.fat.remount(), 0);
  bytes back;
  ASSERT_EQ(read_all(s.at("d/f.bin"), &back), 0);
  EXPECT_TRUE(back == pattern(5000, 2));
  EXPECT_TRUE(std::memcmp(boot.data(), s.dev.at(0), kErase) == 0);
}

TEST(FsfatAttach, ANinthMountFindsNoDrive) {
  std::vector<std::unique_ptr<ram_stack>> stacks;
  for (int i = 0; i < FSFAT_DRIVES; ++i) {
    stacks.push_back(std::make_unique<ram_stack>(256, 512));
    ASSERT_EQ(stacks.back()->attach(true), 0) << i;
  }
  ram_stack ninth(256, 512);
  EXPECT_EQ(ninth.attach(true), VERR_FULL);
  stacks[3]->fat.detach();
  EXPECT_EQ(ninth.attach(true), 0);
  // Every drive still reaches its own volume.
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (i == 3) continue;
    ASSERT_EQ(write_all(stacks[i]->at("n.txt"), pattern(100, uint32_t(i))), 0);
  }
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (i == 3) continue;
    bytes b;
    ASSERT_EQ(read_all(stacks[i]->at("n.txt"), &b), 0);
    EXPECT_EQ(b, pattern(100, uint32_t(i)));
  }
}

// ---- codes and modes ----------------------------------------------------------------

TEST(FsfatMapping, ModesAndResults) {
  struct mode_row {
    uint32_t vufs;
    uint8_t fat;
  };
  for (const mode_row& r : {mode_row{VUFS_READ, FA_READ}, mode_row{VUFS_WRITE, FA_WRITE},
                            mode_row{kRW | VUFS_CREATE | VUFS_TRUNC, 0x1B}, mode_row{VUFS_WRITE | VUFS_CREATE, 0x12},
                            mode_row{VUFS_WRITE | VUFS_CREATE | VUFS_EXCL, 0x16},
                            mode_row{VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE, FA_READ}})
    EXPECT_EQ(fsfat_mode(r.vufs), r.fat) << r.vufs;
  struct code_row {
    fat_result r;
    verr_t code;
  };
  for (const code_row& r : {code_row{FR_OK, 0}, code_row{FR_NO_FILE, -27}, code_row{FR_NO_PATH, -27},
                            code_row{FR_DISK_ERR, -101}, code_row{FR_DENIED, -107}, code_row{FR_EXIST, -108},
                            code_row{FR_NO_FILESYSTEM, -113}, code_row{FR_LOCKED, -116}})
    EXPECT_EQ(fsfat_code(r.r), r.code) << r.r;
}

class FsfatVolume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(s.attach(true), 0); }
  ram_stack s{512, 4096};
};

TEST_F(FsfatVolume, OpenCodes) {
  ASSERT_EQ(write_all(s.at("dir/f.txt"), pattern(100, 1)), 0);
  struct row {
    const char* path;
    uint32_t mode;
    verr_t code;
  };
  const std::string long_name(260, 'x');
  for (const row& r : {row{"dir/f.txt", kRW | VUFS_CREATE | VUFS_EXCL, -108}, row{"dir/none", VUFS_READ, -27},
                       row{"none/f.txt", kRW, -27}, row{"dir/f.txt/x", kRW | VUFS_CREATE, -27},
                       row{long_name.c_str(), kRW | VUFS_CREATE, VERR_INVAL}, row{"dir/f.txt", kRW, 0}})
    EXPECT_EQ(open_code(s.at(r.path), r.mode), r.code) << r.path << " " << r.mode;
  vufs_attr a{};
  EXPECT_EQ(stat_code(s.at("none"), &a), VERR_NOTFOUND);  // an open that may not create made nothing

  // Create with truncate empties an existing file.
  ASSERT_EQ(open_code(s.at("dir/f.txt"), kRW | VUFS_CREATE | VUFS_TRUNC), 0);
  ASSERT_EQ(stat_code(s.at("dir/f.txt"), &a), 0);
  EXPECT_EQ(a.size, 0u);
}

TEST_F(FsfatVolume, CreatingAFileMakesItsParentsAndRemovingItTakesTheEmptyOnes) {
  ASSERT_EQ(write_all(s.at("a//b/c.txt"), pattern(20, 7)), 0);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("a/b"), &a), 0);
  EXPECT_EQ(a.flags & kKind, VUFS_ATTR_DIR);
  ASSERT_TRUE(vufs_remove(s.at("a/b/c.txt").c_str())) << verr_get();
  EXPECT_EQ(stat_code(s.at("a"), &a), VERR_NOTFOUND);

  // A parent that keeps another entry stays, and so do the ones above it.
  ASSERT_EQ(write_all(s.at("a/b/c.txt"), {}), 0);
  ASSERT_EQ(write_all(s.at("a/keep.txt"), {}), 0);
  ASSERT_TRUE(vufs_remove(s.at("a/b/c.txt/").c_str())) << verr_get();
  EXPECT_EQ(stat_code(s.at("a/b"), &a), VERR_NOTFOUND);
  EXPECT_EQ(stat_code(s.at("a/keep.txt"), &a), 0);

  EXPECT_FALSE(vufs_remove(s.at("").c_str()));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  EXPECT_FALSE(vufs_remove(s.at("a/none").c_str()));
  EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  EXPECT_FALSE(vufs_remove(s.at("a").c_str()));
  EXPECT_EQ(verr_get(), -100 - FR_DENIED);  // not empty
}

// ---- listings ---------------------------------------------------------------------------

TEST_F(FsfatVolume, ListingsCarryKindAttributesSizesAndTimes) {
  ASSERT_EQ(write_all(s.at("dir/f.bin"), pattern(777, 8)), 0);
  ASSERT_EQ(write_all(s.at("top.txt"), pattern(5, 9)), 0);
  vufs_attr f{};
  ASSERT_EQ(stat_code(s.at("top.txt"), &f), 0);
  EXPECT_EQ(f.flags, VUFS_ATTR_FILE | AM_ARC);
  vufs_attr root{};
  ASSERT_EQ(stat_code(s.at(""), &root), 0);
  EXPECT_EQ(root.flags, VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);

  vhandle h = vufs_open(s.at("").c_str(), VUFS_READ, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  const std::vector<entry> top = parse_listing(h);
  ASSERT_EQ(top.size(), 2u);  // no "." or ".."
  EXPECT_EQ(top[0].name, "dir");
  EXPECT_EQ(top[0].flags, VUFS_ATTR_DIR | AM_DIR);
  EXPECT_EQ(top[1].name, "top.txt");
  EXPECT_EQ(top[1].flags, VUFS_ATTR_FILE | AM_ARC);
  EXPECT_EQ(top[1].size, 5u);
  const std::vector<entry> sub = list(s.at("dir"));
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].size, 777u);

  // A missing path ending in '/' opened to create makes the directory and lists it.
  EXPECT_TRUE(list(s.at("new/deeper/"), kRW | VUFS_CREATE).empty());
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("new/deeper"), &a), 0);
  EXPECT_EQ(a.flags & kKind, VUFS_ATTR_DIR);
}

TEST(FsfatListingFile, ListingsLiveOnTheVolumeAndNeverShowThemselves) {
  ram_stack s(512, 4096);
  ASSERT_EQ(s.attach(true, true), 0);
  ASSERT_EQ(write_all(s.at("d/one.txt"), pattern(10, 1)), 0);
  ASSERT_EQ(write_all(s.at("d/two.txt"), pattern(20, 2)), 0);
  for (int round = 0; round < 2; ++round) {  // the second listing rewrites the first
    const std::vector<entry> d = list(s.at("d"));
    ASSERT_EQ(d.size(), 2u) << round;
    EXPECT_EQ(d[0].name, "one.txt");
    EXPECT_EQ(d[1].name, "two.txt");
    EXPECT_EQ(d[1].size, 20u);
  }
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("d/.vorn_dir_file_"), &a), 0);
  EXPECT_GT(a.size, 0u);
  const std::vector<entry> root = list(s.at(""));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].name, "d");
  EXPECT_EQ(stat_code(s.at(".vorn_dir_file_"), &a), 0);
}

// ---- time stamps ---------------------------------------------------------------------------

TEST_F(FsfatVolume, FilesAreStampedFromTheClockDevice) {
  vhandle clock = vufs_open(FSFAT_CLOCK, kRW | VUFS_SHARE_READ | VUFS_SHARE_WRITE, 0, nullptr, nullptr);
  ASSERT_NE(clock, nullptr) << verr_get();
  const uint32_t when = seconds_of(2024, 5, 6, 7, 8, 10);
  uint32_t t[2] = {when, 0};
  uint32_t len = sizeof t;
  ASSERT_TRUE(vufs_write(clock, t, &len, nullptr, nullptr)) << verr_get();
  ASSERT_EQ(write_all(s.at("stamped.txt"), pattern(3, 1)), 0);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("stamped.txt"), &a), 0);
  EXPECT_EQ(a.mtime, when);
  EXPECT_EQ(a.ctime, 0u);
  EXPECT_EQ(list(s.at(""))[0].flags, VUFS_ATTR_FILE | AM_ARC);

  // A clock that cannot be read, and one before 1980, stamp 2020-01-01.
  auto* drv = static_cast<vrtc_driver*>(vufs_mount_arg(clock));
  ASSERT_NE(drv, nullptr);
  const vrtc_driver saved = *drv;
  ASSERT_EQ(vrtc_set_driver(clock, vrtc_driver{}), 0);
  ASSERT_EQ(write_all(s.at("unstamped.txt"), pattern(3, 2)), 0);
  ASSERT_EQ(vrtc_set_driver(clock, saved), 0);
  ASSERT_EQ(stat_code(s.at("unstamped.txt"), &a), 0);
  EXPECT_EQ(a.mtime, seconds_of(2020, 1, 1, 0, 0, 0));
  t[0] = seconds_of(1979, 12, 31, 23, 0, 0);
  len = sizeof t;
  ASSERT_TRUE(vufs_write(clock, t, &len, nullptr, nullptr)) << verr_get();
  EXPECT_EQ(fsfat_stamp(FSFAT_CLOCK), FSFAT_DEFAULT_STAMP);
  EXPECT_EQ(fsfat_stamp("/sys/dev/no_clock"), FSFAT_DEFAULT_STAMP);
  vufs_close(clock);
}

// ---- positions and sync --------------------------------------------------------------

TEST_F(FsfatVolume, SeekTruncateAndAZeroLengthWriteThatSyncs) {
  ASSERT_EQ(write_all(s.at("f.bin"), pattern(100, 10)), 0);
  vhandle h = vufs_open(s.at("f.bin").c_str(), kRW, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  int64_t pos = -1;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 100);
  const bytes more = pattern(9000, 11);
  uint32_t len = static_cast<uint32_t>(more.size());
  ASSERT_TRUE(vufs_write(h, more.data(), &len, nullptr, nullptr));
  pos = -1;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 9100);

  // Durable only after the zero-length write: a copy of the device taken
  // before it shows the old size.
  auto size_in_copy = [&] {
    ram_stack copy(512, 4096);
    std::memcpy(copy.dev.at(0), s.dev.at(0), 512 * 4096);
    EXPECT_EQ(copy.attach(false), 0);
    vufs_attr a{};
    EXPECT_EQ(stat_code(copy.at("f.bin"), &a), 0);
    return a.size;
  };
  EXPECT_EQ(size_in_copy(), 100u);
  len = 0;
  ASSERT_TRUE(vufs_write(h, nullptr, &len, nullptr, nullptr)) << verr_get();
  EXPECT_EQ(size_in_copy(), 9100u);

  int64_t size = -1;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  EXPECT_EQ(size, 9100);
  size = 50;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  EXPECT_EQ(size, 50);
  pos = 10;
  ASSERT_TRUE(vufs_seek(h, &pos));
  uint8_t b[8] = {};
  len = sizeof b;
  ASSERT_TRUE(vufs_read(h, b, &len, nullptr, nullptr));
  ASSERT_EQ(len, sizeof b);
  EXPECT_EQ(std::memcmp(b, pattern(100, 10).data() + 10, sizeof b), 0);
  vufs_close(h);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("f.bin"), &a), 0);
  EXPECT_EQ(a.size, 50u);
}

// A seek past the end moves the position only: a read there finds nothing
// and the file keeps its size. A write there, or a truncate to a larger
// size, grows the file with zeros, never with what freed clusters held.
TEST_F(FsfatVolume, ASeekPastTheEndChangesNothingUntilAWrite) {
  ASSERT_EQ(write_all(s.at("old.bin"), bytes(20000, 0xAB)), 0);
  ASSERT_TRUE(vufs_remove(s.at("old.bin").c_str()));
  ASSERT_EQ(write_all(s.at("f.bin"), pattern(100, 10)), 0);
  vhandle h = vufs_open(s.at("f.bin").c_str(), kRW, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  int64_t pos = 5000;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 5000);
  uint8_t b[16];
  uint32_t len = sizeof b;
  ASSERT_TRUE(vufs_read(h, b, &len, nullptr, nullptr));
  EXPECT_EQ(len, 0u);
  pos = -1;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 100);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("f.bin"), &a), 0);
  EXPECT_EQ(a.size, 100u);

  pos = 5000;
  ASSERT_TRUE(vufs_seek(h, &pos));
  len = 2;
  ASSERT_TRUE(vufs_write(h, "xy", &len, nullptr, nullptr));
  int64_t size = 9000;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  EXPECT_EQ(size, 9000);
  vufs_close(h);
  bytes back;
  ASSERT_EQ(read_all(s.at("f.bin"), &back), 0);
  bytes want = pattern(100, 10);
  want.resize(5000, 0);
  want.push_back('x');
  want.push_back('y');
  want.resize(9000, 0);
  EXPECT_TRUE(back == want);
}

// ---- open files --------------------------------------------------------------------------

// A file open for writing is not opened again, and an open file is neither
// removed nor renamed; readers share.
TEST_F(FsfatVolume, OpenFilesRefuseWritersRemovalAndRename) {
  ASSERT_EQ(write_all(s.at("d/f.txt"), pattern(10, 1)), 0);
  vhandle w = vufs_open(s.at("d/f.txt").c_str(), kRW, 0, nullptr, nullptr);
  ASSERT_NE(w, nullptr) << verr_get();
  EXPECT_EQ(open_code(s.at("d/f.txt"), VUFS_READ), -116);
  EXPECT_EQ(open_code(s.at("d/f.txt"), kRW | VUFS_CREATE | VUFS_TRUNC), -116);
  EXPECT_FALSE(vufs_remove(s.at("d/f.txt").c_str()));
  EXPECT_EQ(verr_get(), -116);
  EXPECT_EQ(s.fat.rename("d/f.txt", "g.txt"), -116);
  vufs_close(w);

  vhandle r1 = vufs_open(s.at("d/f.txt").c_str(), VUFS_READ, 0, nullptr, nullptr);
  vhandle r2 = vufs_open(s.at("d/f.txt").c_str(), VUFS_READ, 0, nullptr, nullptr);
  EXPECT_NE(r1, nullptr);
  EXPECT_NE(r2, nullptr);
  EXPECT_EQ(open_code(s.at("d/f.txt"), VUFS_WRITE), -116);
  vufs_close(r1);
  vufs_close(r2);
  EXPECT_EQ(s.fat.rename("d/f.txt", "g.txt"), 0);
  EXPECT_TRUE(vufs_remove(s.at("g.txt").c_str())) << verr_get();
}

// ---- threads ---------------------------------------------------------------------------------

// Two threads work on their own files of one mount at once; the volume lock
// keeps the engine consistent.
TEST_F(FsfatVolume, ThreadsShareAMount) {
  auto work = [this](int id) {
    for (int round = 0; round < 15; ++round) {
      const std::string path = s.at("t" + std::to_string(id) + "/f" + std::to_string(round % 3));
      const bytes data = pattern(500 + 700 * round, id * 100 + round);
      EXPECT_EQ(write_all(path, data), 0);
      bytes back;
      EXPECT_EQ(read_all(path, &back), 0);
      EXPECT_EQ(back, data);
    }
  };
  {
    framework_thread a([&] { work(1); });
    framework_thread b([&] { work(2); });
  }
  ASSERT_EQ(s.fat.remount(), 0);
  EXPECT_EQ(list(s.at("t1")).size(), 3u);
  EXPECT_EQ(list(s.at("t2")).size(), 3u);
}

}  // namespace
