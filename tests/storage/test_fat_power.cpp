// Power loss: a workload that syncs after each file is cut after every
// sector write it makes, on FAT12 and on exFAT. After each cut the volume
// mounts, every file synced before the cut reads back whole, and a walk over
// all chains (exFAT: contiguous runs too) finds at most lost clusters: no
// chain that links a free or out-of-range cluster, no cluster in two files,
// and on exFAT no cluster in use that the bitmap calls free.
#include <set>

#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

constexpr uint32_t kSS = 512;
constexpr uint64_t kSectors = 2048;  // 1 MiB: FAT12, 512-byte clusters

// One step of the workload; it changes model only when the step returns FR_OK.
using Step = fat_result (*)(fat_fs*, Tree*, std::set<std::string>* in_flight);

fat_result write_file_step(fat_fs* fs, Tree* model, std::set<std::string>* busy, const std::string& p,
                           size_t n, uint32_t seed) {
  busy->insert(p);
  fat_file f;
  fat_result r = f_open(fs, &f, p.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) return r;
  std::string c = bytes_of(n, seed);
  uint32_t done = 0;
  if ((r = f_write(&f, c.data(), uint32_t(c.size()), &done)) != FR_OK) return r;
  if ((r = f_sync(&f)) != FR_OK) return r;
  f_close(&f);
  (*model)[p] = c;
  return FR_OK;
}

const Step kSteps[] = {
    [](fat_fs* fs, Tree* m, std::set<std::string>*) {
      fat_result r = f_mkdir(fs, "dir one");
      if (r == FR_OK) (*m)["dir one"] = kDir;
      return r;
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      return write_file_step(fs, m, b, "first file.bin", 1500, 1);
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      return write_file_step(fs, m, b, "dir one/second file with a long name.bin", 512, 2);
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      return write_file_step(fs, m, b, "dir one/THIRD.TXT", 3000, 3);
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      b->insert("first file.bin");
      b->insert("dir one/first moved.bin");
      fat_result r = f_rename(fs, "first file.bin", "dir one/first moved.bin");
      if (r == FR_OK) {
        (*m)["dir one/first moved.bin"] = (*m)["first file.bin"];
        m->erase("first file.bin");
      }
      return r;
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      b->insert("dir one/THIRD.TXT");
      fat_file f;
      fat_result r = f_open(fs, &f, "dir one/THIRD.TXT", FA_WRITE);
      if (r != FR_OK) return r;
      if ((r = f_lseek(&f, 700)) != FR_OK || (r = f_truncate(&f)) != FR_OK || (r = f_sync(&f)) != FR_OK)
        return r;
      f_close(&f);
      (*m)["dir one/THIRD.TXT"].resize(700);
      return FR_OK;
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      return write_file_step(fs, m, b, "fourth.bin", 2600, 4);
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      b->insert("dir one/second file with a long name.bin");
      fat_result r = f_unlink(fs, "dir one/second file with a long name.bin");
      if (r == FR_OK) m->erase("dir one/second file with a long name.bin");
      return r;
    },
    [](fat_fs* fs, Tree* m, std::set<std::string>* b) {
      return write_file_step(fs, m, b, "dir one/fifth.bin", 4000, 5);
    },
};

class FatPower : public ::testing::TestWithParam<uint8_t> {};

TEST_P(FatPower, EveryCutLeavesSyncedFilesWholeAndNoCrossLinks) {
  RamDisk base(kSS, kSectors);
  std::vector<uint8_t> work(4096);
  const fat_mkfs_opt opt{GetParam(), 0, kSS, 0};
  ASSERT_EQ(f_mkfs(&base.disk, &opt, work.data(), work.size()), FR_OK);

  // One run without a cut counts the sector writes.
  RamDisk d(kSS, kSectors);
  d.data = base.data;
  d.budget = int64_t(1) << 40;
  fat_fs fs{};
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  Tree full;
  std::set<std::string> busy;
  for (Step s : kSteps) ASSERT_EQ(s(&fs, &full, &busy), FR_OK);
  ASSERT_EQ(f_unmount(&fs), FR_OK);
  const int64_t writes = (int64_t(1) << 40) - d.budget;
  ASSERT_GT(writes, 20);

  for (int64_t cut = 0; cut <= writes; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes) + " writes");
    d.data = base.data;
    d.budget = cut;
    Tree model;
    busy.clear();
    fat_fs run{};
    ASSERT_EQ(f_mount(&run, &d.disk), FR_OK);
    for (Step s : kSteps) {
      std::set<std::string> step_busy;
      if (s(&run, &model, &step_busy) != FR_OK) {
        busy = step_busy;
        break;
      }
    }
    d.budget = -1;  // power back

    fat_fs after{};
    ASSERT_EQ(f_mount(&after, &d.disk), FR_OK);
    Tree got;
    std::set<uint32_t> used;
    std::string why;
    EXPECT_TRUE(fattest::consistent(&after, d.data.data(), "", &used, &why)) << why;
    for (const auto& [p, c] : model) {
      if (busy.count(p)) continue;
      fat_file f;
      ASSERT_EQ(f_open(&after, &f, p.c_str(), FA_READ), c == kDir ? FR_NO_FILE : FR_OK) << p;
      if (c == kDir) continue;
      std::string back(f_size(&f), '\0');
      uint32_t n = 0;
      EXPECT_EQ(f_read(&f, back.data(), uint32_t(back.size()), &n), FR_OK) << p;
      EXPECT_EQ(back, c) << p;
      f_close(&f);
    }
    if (cut == writes) {
      EXPECT_TRUE(busy.empty());
      EXPECT_EQ(model, full);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FatPower, ::testing::Values(uint8_t(FM_FAT), uint8_t(FM_EXFAT)),
                         [](const auto& i) { return i.param == FM_FAT ? "fat12" : "exfat"; });

}  // namespace
