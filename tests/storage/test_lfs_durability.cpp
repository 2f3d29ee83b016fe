// The littlefs engine on a flash device that misbehaves: writes held back
// and reordered until a sync when the power goes, and worn blocks that fail
// or ignore programs, erases or reads. The workload creates, appends,
// rewrites, truncates and renames files and removes and makes a directory
// again while files in another directory are open. After every cut the
// volume mounts and holds the state before or after the step that was cut;
// with a worn block every call still succeeds and the volume ends as on a
// sound device.
#include "tests/storage/lfs_flash_bd.h"
#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

std::string listing_of(lfs_t* lfs) {
  std::string out;
  int err = walk(lfs, "", &out);
  return err ? "error " + std::to_string(err) : out;
}

// Files the workload keeps open across steps; whatever is still open when
// the run ends is closed (results ignored: the power may be gone).
struct Open {
  lfs_t* lfs;
  lfs_file_t a{}, b{};
  bool a_open = false, b_open = false;
  ~Open() {
    if (a_open) lfs_file_close(lfs, &a);
    if (b_open) lfs_file_close(lfs, &b);
  }
};

int write_pattern(lfs_t* lfs, lfs_file_t* f, size_t size, uint32_t seed) {
  auto data = pattern(size, seed);
  for (size_t i = 0; i < size; i += 500) {
    lfs_size_t n = lfs_size_t(std::min<size_t>(500, size - i));
    lfs_ssize_t w = lfs_file_write(lfs, f, &data[i], n);
    if (w < 0) return int(w);
    if (w != lfs_ssize_t(n)) return LFS_ERR_IO;
  }
  return 0;
}

// Creates or rewrites a file; step() after the open (which commits a new
// entry or the truncation) and after the close.
template <class Step>
int put(lfs_t* lfs, const char* path, int extra, size_t size, uint32_t seed, Step&& step) {
  lfs_file_t f;
  int err = lfs_file_open(lfs, &f, path, LFS_O_WRONLY | LFS_O_CREAT | extra);
  if (err) return err;
  step();
  err = write_pattern(lfs, &f, size, seed);
  int cerr = lfs_file_close(lfs, &f);
  return err ? err : cerr;
}

// The workload; step() after every change of the volume. Returns the first
// error.
template <class Step>
int workload(lfs_t* lfs, Step&& step) {
  Open o{lfs};
  int err;
#define OP(x)                      \
  if ((err = (x)) < 0) return err; \
  step();
  OP(lfs_mkdir(lfs, "d1"));
  OP(lfs_mkdir(lfs, "d2"));
  OP(put(lfs, "d1/a", 0, 1800, 1, step));
  OP(put(lfs, "d2/x", 0, 2500, 2, step));
  OP(put(lfs, "d2/s", 0, 40, 3, step));
  // Two files stay open in d1 while d2 is emptied, removed and made again.
  OP(lfs_file_open(lfs, &o.a, "d1/a", LFS_O_RDWR | LFS_O_APPEND));
  o.a_open = true;
  OP(lfs_file_open(lfs, &o.b, "d1/b", LFS_O_RDWR | LFS_O_CREAT));
  o.b_open = true;
  if ((err = write_pattern(lfs, &o.a, 1200, 4)) < 0) return err;
  if ((err = write_pattern(lfs, &o.b, 50, 5)) < 0) return err;
  OP(lfs_file_sync(lfs, &o.a));
  OP(lfs_remove(lfs, "d2/x"));
  OP(lfs_remove(lfs, "d2/s"));
  OP(lfs_remove(lfs, "d2"));
  OP(lfs_mkdir(lfs, "d2"));
  OP(put(lfs, "d2/y", 0, 700, 6, step));
  if ((err = write_pattern(lfs, &o.b, 1500, 7)) < 0) return err;
  OP(lfs_file_sync(lfs, &o.b));
  // Rewrite in the middle and truncate through the open handle.
  if ((err = int(lfs_file_seek(lfs, &o.b, 100, LFS_SEEK_SET))) < 0) return err;
  if ((err = write_pattern(lfs, &o.b, 300, 8)) < 0) return err;
  OP(lfs_file_sync(lfs, &o.b));
  OP(lfs_file_truncate(lfs, &o.a, 2200));
  OP(lfs_file_sync(lfs, &o.a));
  OP(put(lfs, "d1/a", LFS_O_TRUNC, 900, 9, step));
  OP(lfs_rename(lfs, "d2/y", "d1/y"));
  OP(lfs_rename(lfs, "d1/b", "d2/b"));
  o.a_open = false;
  OP(lfs_file_close(lfs, &o.a));
  o.b_open = false;
  OP(lfs_file_close(lfs, &o.b));
  OP(put(lfs, "d2/b", LFS_O_APPEND, 2000, 10, step));
  OP(lfs_file_open(lfs, &o.a, "d1/y", LFS_O_RDWR));
  o.a_open = true;
  OP(lfs_file_truncate(lfs, &o.a, 20));
  o.a_open = false;
  OP(lfs_file_close(lfs, &o.a));
  OP(lfs_remove(lfs, "d1/a"));
#undef OP
  return 0;
}

struct Geometry {
  lfs_size_t block_size, block_count, unit;
};

class LfsDurability : public ::testing::TestWithParam<Geometry> {
 protected:
  // The listing after every change on a sound device, and the formatted
  // image the runs start from.
  void SetUp() override {
    const Geometry& g = GetParam();
    FlashBd bd(g.block_size, g.block_count, g.unit);
    lfs_t lfs;
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    formatted = bd.image();
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    states.push_back(listing_of(&lfs));
    vflash_fault_reset_counts(bd.fault);
    ASSERT_EQ(workload(&lfs, [&] { states.push_back(listing_of(&lfs)); }), 0);
    writes = vflash_fault_writes(bd.fault);
    lfs_unmount(&lfs);
  }

  std::vector<uint8_t> formatted;
  std::vector<std::string> states;
  uint64_t writes = 0;
};

// The power goes after every program or erase in turn, and the device then
// loses the first block it changed since the last sync while later blocks
// keep their bytes.
TEST_P(LfsDurability, EveryCutWithReorderedWritesLeavesBeforeOrAfter) {
  const Geometry& g = GetParam();
  ASSERT_GT(writes, 20u);
  for (uint64_t cut = 1; cut <= writes; cut++) {
    SCOPED_TRACE("cut after write " + std::to_string(cut));
    FlashBd bd(g.block_size, g.block_count, g.unit);
    bd.load(formatted);
    lfs_t lfs;
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    vflash_fault_hold_writes(bd.fault, true);
    vflash_fault_cut_after(bd.fault, cut, cut % 2 == 0);
    size_t done = 0;
    workload(&lfs, [&] { done++; });
    lfs_unmount(&lfs);
    vflash_fault_restore(bd.fault);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    const std::string now = listing_of(&lfs);
    const bool ok = now == states[done] || (done + 1 < states.size() && now == states[done + 1]);
    ASSERT_TRUE(ok) << "after " << done << " changes:\n" << now << "expected:\n" << states[done];
    ASSERT_EQ(put(&lfs, "after", LFS_O_TRUNC, 1500, 11, [] {}), 0);
    ASSERT_EQ(lfs_unmount(&lfs), 0);
  }
}

// One worn block, in each way a block wears, going bad at some point of the
// workload: every call succeeds and the volume ends as on a sound device.
// A block that fails reads is made bad only while nothing on it is in use
// (what a block held when it became unreadable is lost to any file system).
TEST_P(LfsDurability, OneWornBlockLosesNothing) {
  const Geometry& g = GetParam();
  const vflash_bad modes[] = {vflash_bad::program_error, vflash_bad::erase_error, vflash_bad::read_error,
                              vflash_bad::program_noop,  vflash_bad::erase_noop,  vflash_bad::loud,
                              vflash_bad::silent};
  int moved = 0;
  for (size_t m = 0; m < std::size(modes); m++) {
    for (lfs_block_t b = 2; b < g.block_count; b++) {
      SCOPED_TRACE("mode " + std::to_string(m) + " block " + std::to_string(b));
      FlashBd bd(g.block_size, g.block_count, g.unit);
      bd.load(formatted);
      lfs_t lfs;
      ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
      const size_t at = (b * 7 + m) % states.size();
      size_t done = 0;
      auto wear = [&] {
        if (modes[m] == vflash_bad::read_error) {
          std::pair<lfs_block_t, bool> probe{b, false};
          lfs_fs_traverse(&lfs, [](void* u, lfs_block_t x) {
            auto* p = static_cast<std::pair<lfs_block_t, bool>*>(u);
            if (x == p->first) p->second = true;
            return 0;
          }, &probe);
          if (probe.second) return;
        }
        vflash_fault_set_bad(bd.fault, b, modes[m]);
      };
      if (at == 0) wear();
      const int rc = workload(&lfs, [&] {
        if (++done == at) wear();
      });
      ASSERT_EQ(rc, 0) << "after " << done << " changes";
      EXPECT_EQ(listing_of(&lfs), states.back());
      lfs_unmount(&lfs);
      vflash_fault_set_bad(bd.fault, b, vflash_bad::none);
      ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
      ASSERT_EQ(listing_of(&lfs), states.back());
      lfs_unmount(&lfs);
      moved += vflash_fault_block(bd.fault, b).programs > 0;
    }
  }
  EXPECT_GT(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, LfsDurability,
                         ::testing::Values(Geometry{512, 64, 16}, Geometry{4096, 24, 256}),
                         [](const auto& info) {
                           return "b" + std::to_string(info.param.block_size) + "_u" +
                                  std::to_string(info.param.unit);
                         });

}  // namespace
