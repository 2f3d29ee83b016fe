// The file flash (an image file of the host) and images whose bytes the
// store cannot trust: every record the scan accepts must pass its checks,
// and nothing else may reach the file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "storage/flash_crypto.h"
#include "storage/flash_file.h"
#include "storage/flash_record.h"
#include "storage/vcrc32.h"
#include "tests/storage/flash_fixture.h"

namespace {

namespace fsys = std::filesystem;

constexpr uint32_t kE = 4096;
constexpr uint32_t kD = 4000;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kStore = 4;

// A temporary directory of the test's own, removed afterwards.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "flash_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string path(const char* name) const { return (fsys::path(dir_) / name).string(); }

 private:
  fsys::path dir_;
};

std::string slurp_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An open file flash, closed with the object.
struct file_device {
  vflash_file* file = nullptr;
  vflash_driver drv{};

  file_device(const std::string& path, uint32_t key = 0, bool sync_each = false) {
    EXPECT_EQ(vflash_file_open(path.c_str(), uint64_t{kBlocks} * kE, kE, sync_each, &file), 0);
    if (!file) return;
    vflash_file_describe(file, 512, key, &drv);
    drv.record = 1;
    drv.store_size = uint64_t{kStore} * kE;
  }
  ~file_device() { vflash_file_close(file); }
  file_device(const file_device&) = delete;
  file_device& operator=(const file_device&) = delete;

  // Puts img (a block of up to kE bytes) into physical block b.
  void put(uint32_t b, const bytes& img) {
    ASSERT_EQ(drv.erase_block(drv.user, uint64_t{b} * kE), 0);
    ASSERT_EQ(drv.program(drv.user, uint64_t{b} * kE, img.data(), static_cast<uint32_t>(img.size())), 0);
  }
};

TEST_F(ImageTest, FileFlashPersistsAcrossRunsAndChecksItsSize) {
  const std::string p = path("flash.img");
  const bytes data = pattern(9000, 1);
  for (bool sync_each : {false, true}) {
    SCOPED_TRACE(sync_each);
    fsys::remove(p);
    {
      file_device dev(p, 0, sync_each);
      EXPECT_EQ(fsys::file_size(p), uint64_t{kBlocks} * kE);
      flash_mount m(&dev.drv);
      EXPECT_EQ(m.write(0, data), data.size());
    }
    file_device dev(p);
    flash_mount m(&dev.drv);
    EXPECT_EQ(m.size(), data.size());
    EXPECT_EQ(m.read(0, 10000), data);
    EXPECT_EQ(m.flags(), 0);
  }
  vflash_file* f = nullptr;
  EXPECT_EQ(vflash_file_open(p.c_str(), uint64_t{kBlocks + 1} * kE, kE, false, &f), VERR_INVAL);
  EXPECT_EQ(vflash_file_open(p.c_str(), 1000, kE, false, &f), VERR_INVAL);
  EXPECT_EQ(vflash_file_open(path("no/such/dir.img").c_str(), kE, kE, false, &f), VERR_NOTFOUND);
}

TEST_F(ImageTest, FileFlashProgramsStoreTheAndOfOldAndNew) {
  file_device dev(path("and.img"));
  const uint8_t a[4] = {0xF0, 0x0F, 0xFF, 0x00};
  const uint8_t b[4] = {0xCC, 0xCC, 0x33, 0xFF};
  ASSERT_EQ(dev.drv.program(dev.drv.user, 100, a, 4), 0);
  ASSERT_EQ(dev.drv.program(dev.drv.user, 100, b, 4), 0);
  uint8_t got[4];
  ASSERT_EQ(dev.drv.read(dev.drv.user, 100, got, 4), 0);
  EXPECT_EQ(bytes(got, got + 4), (bytes{0xC0, 0x0C, 0x33, 0x00}));
  ASSERT_EQ(dev.drv.erase_block(dev.drv.user, 0), 0);
  ASSERT_EQ(dev.drv.read(dev.drv.user, 100, got, 4), 0);
  EXPECT_EQ(bytes(got, got + 4), bytes(4, 0xFF));
  // The same after an erase made here (the first program lands as it is).
  ASSERT_EQ(dev.drv.program(dev.drv.user, 100, a, 4), 0);
  ASSERT_EQ(dev.drv.program(dev.drv.user, 100, b, 4), 0);
  ASSERT_EQ(dev.drv.read(dev.drv.user, 100, got, 4), 0);
  EXPECT_EQ(bytes(got, got + 4), (bytes{0xC0, 0x0C, 0x33, 0x00}));
  EXPECT_EQ(dev.drv.erase_block(dev.drv.user, 100), VERR_INVAL);
  EXPECT_EQ(dev.drv.read(dev.drv.user, uint64_t{kBlocks} * kE - 2, got, 4), VERR_INVAL);
}

// A block image is a disk, not flash: a program replaces the bytes, an
// erase leaves them, and a mount's write lands as it is without erasing
// the rest of the erase blocks it enters. Record mode refuses it.
TEST_F(ImageTest, BlockImagesReplaceInPlaceAndEraseNothing) {
  const std::string p = path("block.img");
  vflash_file_options opt;
  opt.size = uint64_t{kBlocks} * kE;
  opt.erase_block = kE;
  opt.sparse = true;
  opt.block = true;
  vflash_file* f = nullptr;
  ASSERT_EQ(vflash_file_open_with(p.c_str(), opt, &f), 0);
  vflash_driver drv{};
  vflash_file_describe(f, 512, 0, &drv);
  EXPECT_EQ(drv.block, 1);

  const uint8_t a[4] = {0xF0, 0x0F, 0xFF, 0x00};
  const uint8_t b[4] = {0xCC, 0xCC, 0x33, 0xFF};
  ASSERT_EQ(drv.program(drv.user, 100, a, 4), 0);
  ASSERT_EQ(drv.program(drv.user, 100, b, 4), 0);
  ASSERT_EQ(drv.erase_block(drv.user, 0), 0);
  uint8_t got[4];
  ASSERT_EQ(drv.read(drv.user, 100, got, 4), 0);
  EXPECT_EQ(bytes(got, got + 4), bytes(b, b + 4));

  // Through a mount: old bytes around a write, in the erase blocks it
  // enters and leaves, stay; a write across several blocks is one piece.
  const bytes old = pattern(3 * kE, 1), fresh = pattern(kE + 1000, 2);
  {
    flash_mount m(&drv);
    EXPECT_EQ(m.write(kE, old), old.size());
    EXPECT_EQ(m.write(kE + 500, fresh), fresh.size());
    bytes want = old;
    std::copy(fresh.begin(), fresh.end(), want.begin() + 500);
    EXPECT_EQ(m.read(kE, 3 * kE), want);
    EXPECT_EQ(m.flags(), 0);
  }
  vflash_driver record = drv;
  record.record = 1;
  record.store_size = uint64_t{kStore} * kE;
  flash_mount refused;
  EXPECT_EQ(refused.mount(&record), VERR_INVAL);
  vflash_file_close(f);
}

// ---- hostile images ----------------------------------------------------------------------

void put32(bytes& img, size_t at, uint32_t v) { std::memcpy(img.data() + at, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A well-formed plain record of block index with data and sequence seq,
// laid out by hand as another writer of the record format would: the
// checksum covers the stored bytes only.
bytes record(uint32_t index, uint32_t seq, const bytes& data) {
  bytes img(VFLASH_HEADER + data.size(), 0);
  put32(img, 0, VFLASH_MAGIC);
  put32(img, 4, index);
  put32(img, 8, static_cast<uint32_t>(data.size()));
  put32(img, 12, seq);
  put32(img, 16, vcrc32(0, data.data(), data.size()));
  std::copy(data.begin(), data.end(), img.begin() + VFLASH_HEADER);
  return img;
}

struct hostile_case {
  const char* name;
  std::function<void(file_device&)> lay;  // writes the image
  uint64_t size;                          // the file size the store must report
  bytes block0;                           // what block 0 must read (padded to its size)
};

std::vector<hostile_case> hostile_cases() {
  const bytes a = pattern(kD, 1), b = pattern(kD, 2), c = pattern(100, 3);
  return {
      {"length past the block",
       [=](file_device& d) {
         bytes r = record(0, 1, a);
         put32(r, 8, kE);  // the checksum field no longer matters: the length is refused first
         d.put(0, r);
       },
       0, {}},
      {"length past the data size",
       [=](file_device& d) { d.put(0, record(0, 1, pattern(kD + 50, 4))); }, 0, {}},
      {"a stored byte changed after the checksum",
       [=](file_device& d) {
         bytes r = record(0, 1, a);
         r[VFLASH_HEADER + 7] ^= 0x40;
         d.put(0, r);
       },
       0, {}},
      {"length shortened after the checksum",
       [=](file_device& d) {
         bytes r = record(0, 1, a);
         put32(r, 8, kD - 1);  // the checksum now runs over one byte less
         d.put(0, r);
       },
       0, {}},
      {"reserved bytes set",
       [=](file_device& d) {
         bytes r = record(0, 1, a);
         r[25] = 1;
         d.put(0, r);
       },
       0, {}},
      {"index beyond the store", [=](file_device& d) { d.put(0, record(kStore, 1, a)); }, 0, {}},
      {"higher sequence wins",
       [=](file_device& d) {
         d.put(2, record(0, 5, a));
         d.put(5, record(0, 6, c));
       },
       100, c},
      {"equal sequences: the first found wins",
       [=](file_device& d) {
         d.put(1, record(0, 9, a));
         d.put(6, record(0, 9, b));
       },
       kD, a},
      {"sequence at the top of its range",
       [=](file_device& d) {
         d.put(3, record(0, 0xFFFFFFFEu, b));
         d.put(4, record(0, 0xFFFFFFFFu, a));
       },
       kD, a},
      {"arbitrary bytes everywhere",
       [=](file_device& d) {
         for (uint32_t blk = 0; blk < kBlocks; ++blk) d.put(blk, pattern(kE, 100 + blk));
       },
       0, {}},
  };
}

TEST_F(ImageTest, HostileImagesAttachAndTrustOnlyCheckedRecords) {
  for (const hostile_case& hc : hostile_cases()) {
    SCOPED_TRACE(hc.name);
    const std::string p = path("hostile.img");
    fsys::remove(p);
    file_device dev(p);
    hc.lay(dev);
    flash_mount m(&dev.drv);
    EXPECT_EQ(m.size(), hc.size);
    bytes want = hc.block0;
    want.resize(std::min<uint64_t>(hc.size, kD), 0);
    EXPECT_EQ(m.read(0, kD), want);
    EXPECT_EQ(m.flags(), 0);
    // The store works on the image: every logical block takes a new
    // version that wins at the next attach (also over a copy whose
    // sequence number was at the top of its range).
    const bytes fresh = pattern(kStore * kD, 77);
    EXPECT_EQ(m.write(0, fresh), fresh.size());
    m.mount(&dev.drv);
    EXPECT_EQ(m.read(0, kStore * kD), fresh);
    EXPECT_EQ(m.flags(), 0);
  }
}

// The records the store writes follow the format to the bit, so that other
// implementations read them: the CRC-32 of the stored bytes only, zeros in
// the reserved bytes, and sealed records that open with the additional data
// laid out by hand.
TEST_F(ImageTest, WrittenRecordsFollowTheRecordFormat) {
  const uint8_t k[16] = {7};
  uint32_t key = 0;
  ASSERT_EQ(vflash_key_import(k, sizeof k, &key), 0);
  const bytes data = pattern(kD + 100, 5);
  for (uint32_t use_key : {0u, key}) {
    SCOPED_TRACE(use_key);
    const std::string p = path("format.img");
    fsys::remove(p);
    file_device dev(p, use_key);
    {
      flash_mount m(&dev.drv);
      ASSERT_EQ(m.write(0, data), data.size());
    }
    uint32_t found = 0;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      bytes rec(kE);
      ASSERT_EQ(dev.drv.read(dev.drv.user, uint64_t{b} * kE, rec.data(), kE), 0);
      if (get32(rec.data()) != VFLASH_MAGIC) continue;
      ++found;
      const uint32_t index = get32(&rec[4]), stored = get32(&rec[8]);
      ASSERT_LT(index, 2u);
      const uint32_t len = index == 0 ? kD : 100;
      EXPECT_EQ(stored, len + (use_key ? VFLASH_SEAL : 0));
      EXPECT_EQ(get32(&rec[12]), 1u);
      EXPECT_EQ(get32(&rec[16]), vcrc32(0, &rec[VFLASH_HEADER], stored));
      EXPECT_EQ(bytes(&rec[20], &rec[VFLASH_HEADER]), bytes(12, 0));
      const uint8_t* st = &rec[VFLASH_HEADER];
      bytes got(st, st + len);
      if (use_key) {
        bytes aad(VFLASH_AAD);
        const uint64_t address = uint64_t{b} * kE;
        std::memcpy(aad.data(), &address, 8);
        put32(aad, 8, VFLASH_MAGIC);
        put32(aad, 12, index);
        put32(aad, 16, 1);
        put32(aad, 20, stored);
        ASSERT_EQ(vflash_gcm_open(use_key, st, aad.data(), st + VFLASH_NONCE, len + VFLASH_TAG, got.data()), 0);
      }
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + index * kD));
    }
    EXPECT_EQ(found, 2u);
  }
  vflash_key_destroy(key);
}

TEST_F(ImageTest, SealedStoresRefuseRecordsTooShortForNonceAndTag) {
  uint8_t k[32] = {3};
  uint32_t key = 0;
  ASSERT_EQ(vflash_key_import(k, sizeof k, &key), 0);
  for (uint32_t stored : {0u, 11u, 12u, 27u}) {
    SCOPED_TRACE(stored);
    const std::string p = path("short.img");
    fsys::remove(p);
    file_device dev(p, key);
    dev.put(0, record(0, 1, pattern(stored, stored)));
    const std::string before = slurp_file(p);
    // A plain record under a key: the image is not this key's, and nothing
    // is written over the record.
    flash_mount m;
    EXPECT_EQ(m.mount(&dev.drv), VERR_ACCESS);
    EXPECT_EQ(slurp_file(p), before);
  }
  vflash_key_destroy(key);
}

}  // namespace
