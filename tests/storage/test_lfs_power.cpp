// The littlefs engine under power loss and failing blocks: a workload cut
// after every program leaves a volume that mounts, holds either the state
// before or after the interrupted operation, and keeps working.
#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

// A RAM device that loses power after a number of programs: the cut program
// writes only its first half, later programs and erases do nothing.
struct CutBd : RamBd {
  uint64_t budget = UINT64_MAX;
  std::vector<bool> bad;  // blocks whose programs do not stick
  uint64_t bad_progs = 0;

  CutBd(lfs_size_t bs, lfs_size_t bc, lfs_size_t unit) : RamBd(bs, bc, unit) {
    bad.assign(bc, false);
    cfg.prog = [](const lfs_config* k, lfs_block_t b, lfs_off_t off, const void* buf,
                  lfs_size_t n) {
      auto* self = static_cast<CutBd*>(k->context);
      if (b >= k->block_count || off + n > k->block_size) return int(LFS_ERR_IO);
      if (self->budget == 0) return int(LFS_ERR_IO);
      lfs_size_t keep = n;
      if (--self->budget == 0) keep = n / 2;
      if (self->bad[b]) {
        keep = 0;
        self->bad_progs++;
      }
      auto* p = &self->data[size_t(b) * k->block_size + off];
      for (lfs_size_t i = 0; i < keep; i++) p[i] &= static_cast<const uint8_t*>(buf)[i];
      self->progs++;
      return self->budget == 0 ? int(LFS_ERR_IO) : 0;
    };
    cfg.erase = [](const lfs_config* k, lfs_block_t b) {
      auto* self = static_cast<CutBd*>(k->context);
      if (b >= k->block_count) return int(LFS_ERR_IO);
      if (self->budget == 0) return int(LFS_ERR_IO);
      std::memset(&self->data[size_t(b) * k->block_size], self->bad[b] ? 0x00 : 0xff,
                  k->block_size);
      self->erase_count[b]++;
      return 0;
    };
  }
};

std::string listing_of(lfs_t* lfs) {
  std::string out;
  int err = walk(lfs, "", &out);
  return err ? "error " + std::to_string(err) : out;
}

// Writes a file; step() marks each point where the volume changes: the
// open (which creates or truncates the entry), a sync, the close.
template <class Step>
int put(lfs_t* lfs, const char* path, int flags, size_t size, uint32_t seed, bool sync_midway,
        Step&& step) {
  lfs_file_t f;
  int err = lfs_file_open(lfs, &f, path, flags);
  if (err) return err;
  step();
  auto data = pattern(size, seed);
  for (size_t i = 0; i < size; i += 700) {
    lfs_size_t n = lfs_size_t(std::min<size_t>(700, size - i));
    lfs_ssize_t w = lfs_file_write(lfs, &f, &data[i], n);
    if (w < 0) {
      lfs_file_close(lfs, &f);
      return int(w);
    }
    if (sync_midway && i == 0) {
      err = lfs_file_sync(lfs, &f);
      if (err) {
        lfs_file_close(lfs, &f);
        return err;
      }
      step();
    }
  }
  return lfs_file_close(lfs, &f);
}

// The scripted workload. Calls step() after every operation; returns the
// first error.
template <class Step>
int workload(lfs_t* lfs, Step&& step) {
  const int W = LFS_O_WRONLY | LFS_O_CREAT;
  int err;
#define OP(x)             \
  if ((err = (x)) < 0) return err; \
  step();
  OP(lfs_mkdir(lfs, "a"));
  OP(lfs_mkdir(lfs, "b"));
  for (int i = 0; i < 6; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "a/f%d", i);
    OP(put(lfs, n, W | LFS_O_TRUNC, size_t(i) * 900 + 20, uint32_t(i), false, step));
  }
  OP(put(lfs, "a/f1", W | LFS_O_APPEND, 3000, 50, true, step));
  OP(put(lfs, "a/f0", W | LFS_O_APPEND, 40, 51, false, step));
  OP(lfs_rename(lfs, "a/f2", "b/g2"));
  OP(lfs_rename(lfs, "a/f3", "a/f3x"));
  OP(lfs_remove(lfs, "a/f4"));
  OP(lfs_mkdir(lfs, "b/c"));
  OP(lfs_rename(lfs, "b/c", "a/c"));
  OP(lfs_remove(lfs, "a/c"));
  {
    lfs_file_t f;
    OP(lfs_file_open(lfs, &f, "a/f5", LFS_O_RDWR));
    err = lfs_file_truncate(lfs, &f, 1000);
    int cerr = lfs_file_close(lfs, &f);
    if (err < 0) return err;
    OP(cerr);
  }
  // Enough entries to split b, then a directory whose entry goes into the
  // first of its pairs while the new pair joins the list after the last.
  for (int i = 0; i < 14; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "b/h%02d", i);
    OP(put(lfs, n, W, 30, uint32_t(60 + i), false, step));
  }
  OP(lfs_mkdir(lfs, "b/aa"));
  OP(put(lfs, "b/g2", W | LFS_O_TRUNC, 10, 52, false, step));
  OP(lfs_rename(lfs, "b/g2", "a/f0"));
#undef OP
  return 0;
}

struct Geometry {
  lfs_size_t block_size, block_count, unit;
  int32_t block_cycles;
};

class LfsPowerLoss : public ::testing::TestWithParam<Geometry> {};

TEST_P(LfsPowerLoss, EveryCutLeavesBeforeOrAfter) {
  const Geometry& g = GetParam();
  // A full run records the listing after every operation and the programs used.
  CutBd base(g.block_size, g.block_count, g.unit);
  base.cfg.block_cycles = g.block_cycles;
  lfs_t lfs;
  ASSERT_EQ(lfs_format(&lfs, &base.cfg), 0);
  const std::vector<uint8_t> formatted = base.data;
  ASSERT_EQ(lfs_mount(&lfs, &base.cfg), 0);
  std::vector<std::string> states{listing_of(&lfs)};
  base.progs = 0;
  ASSERT_EQ(workload(&lfs, [&] { states.push_back(listing_of(&lfs)); }), 0);
  const uint64_t total = base.progs;
  lfs_unmount(&lfs);
  ASSERT_GT(total, 20u);
  RecordProperty("programs", std::to_string(total));
  std::printf("%llu programs, %zu states\n", (unsigned long long)total, states.size());

  for (uint64_t cut = 1; cut <= total; cut++) {
    SCOPED_TRACE("cut after program " + std::to_string(cut));
    CutBd bd(g.block_size, g.block_count, g.unit);
    bd.cfg.block_cycles = g.block_cycles;
    bd.data = formatted;
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    bd.budget = cut;
    size_t done = 0;
    workload(&lfs, [&] { done++; });
    lfs_unmount(&lfs);
    bd.budget = UINT64_MAX;
    // Power is back: mount afresh from what reached the device.
    lfs_t again;
    ASSERT_EQ(lfs_mount(&again, &bd.cfg), 0);
    std::string now = listing_of(&again);
    bool ok = now == states[done] || (done + 1 < states.size() && now == states[done + 1]);
    ASSERT_TRUE(ok) << "after " << done << " operations:\n" << now << "expected:\n" << states[done];
    // The volume keeps working.
    ASSERT_EQ(put(&again, "after", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC, 2000, 9, false, [] {}), 0);
    ASSERT_EQ(lfs_mkdir(&again, "after-dir"), 0);
    lfs_unmount(&again);
    ASSERT_EQ(lfs_mount(&again, &bd.cfg), 0);
    lfs_info info;
    ASSERT_EQ(lfs_stat(&again, "after", &info), 0);
    EXPECT_EQ(info.size, 2000u);
    EXPECT_EQ(lfs_stat(&again, "after-dir", &info), 0);
    lfs_unmount(&again);
  }
}

// Blocks that do not keep what is programmed: writes move elsewhere and the
// result is the same volume as on a sound device.
TEST(LfsBadBlocks, WritesMoveOffBadBlocks) {
  CutBd good(512, 128, 16);
  lfs_t lfs;
  format_mount(&lfs, &good.cfg);
  ASSERT_EQ(workload(&lfs, [] {}), 0);
  const std::string want = listing_of(&lfs);
  lfs_unmount(&lfs);

  CutBd bd(512, 128, 16);
  ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
  for (lfs_block_t b = 2; b < 128; b += 3) bd.bad[b] = true;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  ASSERT_EQ(workload(&lfs, [] {}), 0);
  EXPECT_GT(bd.bad_progs, 10u);
  EXPECT_EQ(listing_of(&lfs), want);
  lfs_unmount(&lfs);
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  EXPECT_EQ(listing_of(&lfs), want);
  lfs_unmount(&lfs);
}

// Rewriting one small file many times spreads the erases over the device:
// the metadata pairs move on every block_cycles erases.
TEST(LfsWear, RewritesSpreadErases) {
  CutBd bd(512, 64, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ(put(&lfs, "counter", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC, 24, uint32_t(i),
                  false, [] {}), 0) << i;
  }
  lfs_unmount(&lfs);
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  std::string l = listing_of(&lfs);
  auto data = pattern(24, 19999);
  char line[64];
  std::snprintf(line, sizeof line, "counter 24 %08x\n", unsigned(crc32_ieee(data.data(), 24)));
  EXPECT_EQ(l, line);
  save(bd, &lfs, "wear-b512_u16");
  lfs_unmount(&lfs);
  uint32_t mx = 0, mn = UINT32_MAX;
  for (uint32_t c : bd.erase_count) {
    mx = std::max(mx, c);
    mn = std::min(mn, c);
  }
  std::printf("erases per block: max %u min %u\n", mx, mn);
  RecordProperty("max_erases", int(mx));
  RecordProperty("min_erases", int(mn));
  // Without wear levelling two blocks would take every erase.
  EXPECT_LT(mx, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, LfsPowerLoss,
                         ::testing::Values(Geometry{512, 128, 16, 500}, Geometry{4096, 64, 256, 500},
                                           Geometry{4096, 64, 1, 500},
                                           // Metadata moving every third erase.
                                           Geometry{512, 128, 16, 2}),
                         [](const auto& info) {
                           return "b" + std::to_string(info.param.block_size) + "_u" +
                                  std::to_string(info.param.unit) + "_c" +
                                  std::to_string(info.param.block_cycles);
                         });

}  // namespace
