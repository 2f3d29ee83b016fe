// The flash store under device faults: power cut after every possible
// program or erase of a scripted workload, bad blocks found by read-back
// verification, and wear spread over the device by rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "storage/flash_crypto.h"
#include "storage/flash_fault.h"
#include "tests/storage/flash_fixture.h"

namespace {

constexpr uint32_t kD = 4000;

// A fault wrapper around a RAM device, freed with the object.
struct faulty_device {
  ram_device ram;
  vflash_fault* fault = nullptr;
  vflash_driver drv{};

  faulty_device(uint32_t blocks, uint32_t store_blocks, uint32_t unit, uint32_t key = 0)
      : ram(blocks, store_blocks, 4096, unit, key) {
    EXPECT_EQ(vflash_fault_create(&ram.drv, &fault), 0);
    vflash_fault_describe(fault, &drv);
  }
  ~faulty_device() { vflash_fault_free(fault); }
  faulty_device(const faulty_device&) = delete;
  faulty_device& operator=(const faulty_device&) = delete;
};

// ---- the model of the file -----------------------------------------------------------

// The content of each logical block as the store defines it: present or
// not, and its data bytes.
struct block_model {
  bool present = false;
  bytes data;
};
using file_model = std::vector<block_model>;

uint64_t model_size(const file_model& m) {
  for (size_t k = m.size(); k-- > 0;)
    if (m[k].present) return k * kD + m[k].data.size();
  return 0;
}

void model_write(file_model& m, uint64_t pos, const bytes& b) {
  for (uint64_t done = 0; done < b.size();) {
    const size_t k = (pos + done) / kD;
    const size_t o = (pos + done) % kD;
    const size_t n = std::min<size_t>(kD - o, b.size() - done);
    block_model& blk = m[k];
    if (n == kD) blk.data.clear();
    if (blk.data.size() < o + n) blk.data.resize(o + n, 0);
    std::copy(b.begin() + done, b.begin() + done + n, blk.data.begin() + o);
    blk.present = true;
    done += n;
  }
}

void model_truncate(file_model& m, uint64_t s) {
  const size_t cap = m.size() * kD;
  const size_t k = s == cap ? m.size() - 1 : s / kD;
  for (size_t j = k + 1; j < m.size(); ++j) m[j] = block_model{};
  m[k].data.resize(s - k * kD, 0);
  m[k].present = true;
}

// A block's bytes padded with zeros to kD, as reads see them.
bytes padded(const bytes& b) {
  bytes p = b;
  p.resize(kD, 0);
  return p;
}

// ---- the workload -------------------------------------------------------------------

struct step {
  enum { write, truncate } kind;
  uint64_t pos;  // write position, or the truncate size
  uint32_t len;
};

// Whole blocks, partial blocks through the cache (one across a block
// boundary), holes, and truncates down, inside and up to the store's end.
const step kWorkload[] = {
    {step::write, 0, kD},
    {step::write, kD, kD},
    {step::write, 2 * kD + 100, 500},
    {step::write, 0, kD},
    {step::write, kD - 10, 20},
    {step::write, 3 * kD, kD},
    {step::truncate, 3 * kD + 10, 0},
    {step::write, kD, kD},
    {step::truncate, 2500, 0},
    {step::write, 4 * kD + 7, 100},
    {step::write, 2 * kD, kD},
    {step::truncate, 6 * kD, 0},
    {step::write, 5 * kD, kD},
};
constexpr size_t kSteps = sizeof kWorkload / sizeof kWorkload[0];

// The model after each step; models[0] is the empty file.
std::vector<file_model> workload_models() {
  std::vector<file_model> models{file_model(6)};
  for (size_t i = 0; i < kSteps; ++i) {
    file_model m = models.back();
    const step& s = kWorkload[i];
    if (s.kind == step::write)
      model_write(m, s.pos, pattern(s.len, static_cast<uint32_t>(i)));
    else
      model_truncate(m, s.pos);
    models.push_back(std::move(m));
  }
  return models;
}

// Runs the workload on a mount; returns the step during which the power
// was cut (kSteps when it was not).
size_t run_workload(flash_mount& m, vflash_fault* f) {
  for (size_t i = 0; i < kSteps; ++i) {
    const step& s = kWorkload[i];
    if (s.kind == step::write) {
      const bytes b = pattern(s.len, static_cast<uint32_t>(i));
      uint64_t pos = s.pos;
      uint32_t len = s.len;
      vufs_write(m.file(), b.data(), &len, &pos, nullptr);
    } else {
      int64_t size = static_cast<int64_t>(s.pos);
      vufs_truncate(m.file(), &size);
    }
    if (vflash_fault_power_lost(f)) return i;
  }
  return kSteps;
}

// Checks the file on a fresh mount of dev against the models before and
// after the step that was cut: each block holds one of its two versions,
// and the size is one that the step passes through.
void check_after_cut(vflash_driver* drv, const file_model& before, const file_model& after, bool truncating) {
  flash_mount m(drv);
  std::set<uint64_t> sizes = {model_size(before), model_size(after)};
  if (truncating)  // a truncate releases blocks from the top down
    for (size_t k = 0; k < before.size(); ++k)
      if (before[k].present) sizes.insert(k * kD + before[k].data.size());
  const uint64_t size = m.size();
  EXPECT_TRUE(sizes.count(size)) << "size " << size;
  for (uint32_t k = 0; k < before.size(); ++k) {
    bytes got(kD);
    uint32_t len = kD;
    ASSERT_EQ(m.get(VFLASH_OPT_BLOCK + k, got.data(), &len), 0);
    got.resize(len);
    const bytes have = padded(got);
    EXPECT_TRUE(have == padded(before[k].data) || have == padded(after[k].data)) << "block " << k;
  }
  EXPECT_EQ(m.flags(), 0);
}

void power_loss_run(uint32_t key, bool torn) {
  const std::vector<file_model> models = workload_models();
  uint64_t total = 0;
  {
    faulty_device dev(12, 6, 1024, key);
    dev.drv.write_through = 1;
    flash_mount m(&dev.drv);
    ASSERT_EQ(run_workload(m, dev.fault), kSteps);
    total = vflash_fault_writes(dev.fault);
    m.unmount();
    check_after_cut(&dev.ram.drv, models.back(), models.back(), false);
  }
  ASSERT_GT(total, 60u);
  // Block choice is random, so the number of erases of a run may vary a
  // little: cuts run somewhat past the measured total.
  for (uint64_t n = 1; n <= total + 8; ++n) {
    SCOPED_TRACE("cut after write call " + std::to_string(n));
    faulty_device dev(12, 6, 1024, key);
    dev.drv.write_through = 1;
    size_t cut;
    {
      flash_mount m(&dev.drv);
      vflash_fault_cut_after(dev.fault, n, torn);
      cut = run_workload(m, dev.fault);
    }
    const file_model& before = models[cut == kSteps ? kSteps : cut];
    const file_model& after = models[cut == kSteps ? kSteps : cut + 1];
    check_after_cut(&dev.ram.drv, before, after, cut < kSteps && kWorkload[cut].kind == step::truncate);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(FlashPowerLoss, EveryCutLeavesOldOrNewVersionsOfEachBlock) {
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "clean");
    power_loss_run(0, torn);
  }
}

TEST(FlashPowerLoss, EveryCutLeavesOldOrNewVersionsOfEachSealedBlock) {
  uint8_t k[16] = {7, 7, 7};
  uint32_t key = 0;
  ASSERT_EQ(vflash_key_import(k, sizeof k, &key), 0);
  power_loss_run(key, true);
  vflash_key_destroy(key);
}

// ---- bad blocks ----------------------------------------------------------------------------

// The physical block holding the newest record, or -1.
int mapped_block(ram_device& dev, uint32_t blocks) {
  int found = -1;
  uint32_t best = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t magic, seq;
    std::memcpy(&magic, dev.at(uint64_t{b} * 4096), 4);
    std::memcpy(&seq, dev.at(uint64_t{b} * 4096 + 12), 4);
    if (magic == 0xA5A54B4Bu && seq >= best) found = static_cast<int>(b), best = seq;
  }
  return found;
}

TEST(FlashBadBlocks, FailedVerificationMovesOnAndLastResortIsInPlace) {
  for (vflash_bad mode : {vflash_bad::silent, vflash_bad::loud}) {
    SCOPED_TRACE(static_cast<int>(mode));
    faulty_device dev(4, 1, 4096);
    for (uint64_t b = 0; b < 3; ++b) vflash_fault_set_bad(dev.fault, b, mode);
    flash_mount m(&dev.drv);
    const bytes v1 = pattern(kD, 1);
    EXPECT_EQ(m.write(0, v1), kD);
    EXPECT_EQ(mapped_block(dev.ram, 4), 3);
    // Every other block is bad now (those not tried yet fail this time):
    // the new version replaces the mapped block in place.
    const bytes v2 = pattern(kD, 2);
    EXPECT_EQ(m.write(0, v2), kD);
    EXPECT_EQ(m.read(0, kD), v2);
    EXPECT_EQ(vflash_fault_block(dev.fault, 3).erases, 2u);
    for (uint64_t b = 0; b < 3; ++b) EXPECT_LE(vflash_fault_block(dev.fault, b).erases, 1u) << "bad block " << b;
    const uint8_t loud_flags = VFLASH_ERR_ERASE;
    EXPECT_EQ(m.flags(), mode == vflash_bad::loud ? loud_flags : 0);
    m.mount(&dev.drv);
    EXPECT_EQ(m.read(0, kD), v2);
  }
}

TEST(FlashBadBlocks, FailedInPlaceRewriteFailsTheWrite) {
  // The erase of the mapped block fails, so its old copy is untouched and
  // stays the block's content.
  faulty_device dev(2, 1, 4096);
  flash_mount m(&dev.drv);
  const bytes v1 = pattern(kD, 1);
  m.write(0, v1);
  const int mapped = mapped_block(dev.ram, 2);
  ASSERT_GE(mapped, 0);
  vflash_fault_set_bad(dev.fault, 0, vflash_bad::loud);
  vflash_fault_set_bad(dev.fault, 1, vflash_bad::loud);
  EXPECT_EQ(m.write(0, pattern(kD, 2)), 0u);
  EXPECT_EQ(m.flags(), VFLASH_ERR_ERASE | VFLASH_ERR_PROGRAM);
  EXPECT_EQ(m.read(0, kD), v1);
  m.mount(&dev.drv);
  EXPECT_EQ(m.read(0, kD), v1);
  // A block that verifies wrong after it was erased is unmapped and the
  // write fails.
  vflash_fault_set_bad(dev.fault, 0, vflash_bad::silent);
  vflash_fault_set_bad(dev.fault, 1, vflash_bad::silent);
  std::memset(dev.ram.at(0), 0xFF, 2 * 4096);  // as if the erase had happened
  EXPECT_EQ(m.write(0, pattern(kD, 3)), 0u);
  EXPECT_EQ(m.flags(), VFLASH_ERR_PROGRAM);
  EXPECT_EQ(m.read(0, kD), bytes(kD, 0));
}

// ---- the wrapper's device behaviours -------------------------------------------------------

// Each way a block wears, at the driver's hooks: what a program, an erase
// and a read of the bad block answer and what the block holds afterwards.
TEST(FlashFaultWrapper, WornBlocksFailOrIgnoreTheirCalls) {
  struct worn_case {
    vflash_bad mode;
    verr_t erase, program, read;
    uint8_t after;  // first byte after the block held 0x0F, was erased and programmed 0xF0
  };
  const worn_case cases[] = {
      {vflash_bad::none, 0, 0, 0, 0xF0},
      {vflash_bad::loud, VERR_IO, VERR_IO, 0, 0x0F},
      {vflash_bad::silent, 0, 0, 0, 0x0F},
      {vflash_bad::program_error, 0, VERR_IO, 0, 0xFF},
      {vflash_bad::erase_error, VERR_IO, 0, 0, 0x00},
      {vflash_bad::read_error, 0, 0, VERR_IO, 0xF0},
      {vflash_bad::program_noop, 0, 0, 0, 0xFF},
      {vflash_bad::erase_noop, 0, 0, 0, 0x00},
  };
  for (const worn_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    faulty_device dev(2, 0, 256);
    *dev.ram.at(4096) = 0x0F;
    vflash_fault_set_bad(dev.fault, 1, c.mode);
    const uint8_t f0 = 0xF0;
    uint8_t got = 0;
    EXPECT_EQ(dev.drv.erase_block(dev.drv.user, 4096), c.erase);
    EXPECT_EQ(dev.drv.program(dev.drv.user, 4096, &f0, 1), c.program);
    EXPECT_EQ(dev.drv.read(dev.drv.user, 4096, &got, 1), c.read);
    EXPECT_EQ(*dev.ram.at(4096), c.after);
    // The good block next to it is untouched by the mode.
    EXPECT_EQ(dev.drv.program(dev.drv.user, 0, &f0, 1), 0);
    EXPECT_EQ(*dev.ram.at(0), 0xF0);
  }
}

// Held writes: at the cut the first block changed since the last sync goes
// back to its bytes at that sync, a block changed after it keeps its new
// bytes, and what was synced stays.
TEST(FlashFaultWrapper, HeldWritesLoseTheFirstUnsyncedBlockAtTheCut) {
  faulty_device dev(3, 0, 256);
  vflash_fault_hold_writes(dev.fault, true);
  const uint8_t a = 0xA0, b = 0xB0, c = 0xC0;
  ASSERT_EQ(dev.drv.program(dev.drv.user, 0, &a, 1), 0);
  vflash_fault_sync(dev.fault);
  ASSERT_EQ(dev.drv.program(dev.drv.user, 4096, &b, 1), 0);
  ASSERT_EQ(dev.drv.program(dev.drv.user, 1, &b, 1), 0);
  vflash_fault_cut_after(dev.fault, 1, false);
  EXPECT_EQ(dev.drv.program(dev.drv.user, 8192, &c, 1), 0);
  EXPECT_TRUE(vflash_fault_power_lost(dev.fault));
  vflash_fault_restore(dev.fault);
  EXPECT_EQ(*dev.ram.at(0), 0xA0);
  EXPECT_EQ(*dev.ram.at(1), 0xB0);
  EXPECT_EQ(*dev.ram.at(4096), 0xFF);
  EXPECT_EQ(*dev.ram.at(8192), 0xC0);
  EXPECT_EQ(vflash_fault_syncs(dev.fault), 1u);
}

// ---- wear -------------------------------------------------------------------------------------

TEST(FlashWear, RewritesOfOneBlockSpreadErasesOverTheDevice) {
  constexpr uint32_t kRewrites = 10000;
  faulty_device dev(64, 1, 256);
  flash_mount m(&dev.drv);
  const bytes data = pattern(kD, 5);
  for (uint32_t i = 0; i < kRewrites; ++i) ASSERT_EQ(m.write(0, data), kD);
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint64_t b = 0; b < 64; ++b) {
    const uint64_t e = vflash_fault_block(dev.fault, b).erases;
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  std::printf("WEAR %u rewrites of one logical block on 64 blocks: erases per block max %llu, min %llu\n",
              kRewrites, static_cast<unsigned long long>(hi), static_cast<unsigned long long>(lo));
  ::testing::Test::RecordProperty("erases_max", static_cast<int>(hi));
  ::testing::Test::RecordProperty("erases_min", static_cast<int>(lo));
  EXPECT_GT(lo, 0u);
  EXPECT_LT(hi, kRewrites / 20);  // an even spread gives about 156 each
  EXPECT_EQ(m.flags(), 0);
}

}  // namespace
