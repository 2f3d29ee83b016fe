// Encrypted records: the key helper, sizes across remounts, and records
// that fail authentication (changed bytes, moved to another address, the
// wrong key), which must read as failures, never as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/flash_crypto.h"
#include "storage/flash_record.h"
#include "tests/storage/flash_fixture.h"

namespace {

// A PSA key for the test's lifetime.
class test_key {
 public:
  explicit test_key(uint32_t len = 32, uint8_t fill = 0x5A) {
    uint8_t k[32];
    std::memset(k, fill, sizeof k);
    EXPECT_EQ(vflash_key_import(k, len, &id_), 0);
  }
  ~test_key() { vflash_key_destroy(id_); }
  test_key(const test_key&) = delete;
  test_key& operator=(const test_key&) = delete;
  uint32_t id() const { return id_; }

 private:
  uint32_t id_ = 0;
};

// The offsets of every block on the device that carries a record header.
std::vector<uint64_t> record_blocks(ram_device& dev, uint32_t blocks) {
  std::vector<uint64_t> out;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t magic;
    std::memcpy(&magic, dev.at(uint64_t{b} * 4096), 4);
    if (magic == VFLASH_MAGIC) out.push_back(uint64_t{b} * 4096);
  }
  return out;
}

// Rewrites the checksum of the record at off after its bytes were changed,
// so that only authentication can notice.
void reseal_checksum(ram_device& dev, uint64_t off) {
  vflash_header h{};
  std::memcpy(&h.index, dev.at(off + 4), 4);
  std::memcpy(&h.stored, dev.at(off + 8), 4);
  std::memcpy(&h.seq, dev.at(off + 12), 4);
  vflash_header_encode(dev.at(off), h);
}

TEST(FlashKey, ImportsAes128And256Only) {
  const uint8_t k[32] = {1};
  uint32_t id = 0;
  for (uint32_t len : {16u, 32u}) {
    ASSERT_EQ(vflash_key_import(k, len, &id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(vflash_key_destroy(id), 0);
    EXPECT_EQ(vflash_key_destroy(id), VERR_IO);  // already gone
  }
  EXPECT_EQ(vflash_key_import(k, 24, &id), VERR_INVAL);
  EXPECT_EQ(vflash_key_import(nullptr, 16, &id), VERR_INVAL);
  EXPECT_EQ(vflash_key_destroy(0), VERR_INVAL);
}

TEST(FlashCrypto, SizeAndDataSurviveARemount) {
  for (uint32_t key_len : {16u, 32u}) {
    SCOPED_TRACE(key_len);
    test_key key(key_len);
    ram_device dev(16, 8, 4096, 256, key.id());
    flash_mount m(&dev.drv);
    const bytes data = pattern(9123, key_len);
    EXPECT_EQ(m.write(0, data), data.size());
    m.mount(&dev.drv);
    EXPECT_EQ(m.size(), data.size());  // nonce and tag are not counted
    EXPECT_EQ(m.read(0, 20000), data);
    EXPECT_EQ(m.flags(), 0);
    // Stored length is the data plus 28 bytes; nothing of the data is in
    // clear on the device.
    for (uint64_t off : record_blocks(dev, 16)) {
      uint32_t stored;
      std::memcpy(&stored, dev.at(off + 8), 4);
      EXPECT_TRUE(stored == 4000 + VFLASH_SEAL || stored == 1123 + VFLASH_SEAL) << stored;
      EXPECT_EQ(std::search(dev.at(off), dev.at(off + 4096), data.begin(), data.begin() + 16), dev.at(off + 4096));
    }
  }
}

TEST(FlashCrypto, RewritesUseFreshNonces) {
  test_key key;
  ram_device dev(4, 1, 4096, 256, key.id());
  flash_mount m(&dev.drv);
  std::vector<bytes> nonces;
  for (int i = 0; i < 6; ++i) {
    m.write(0, bytes(4000, 0x33));
    for (uint64_t off : record_blocks(dev, 4)) nonces.emplace_back(dev.at(off + 32), dev.at(off + 44));
  }
  std::sort(nonces.begin(), nonces.end());
  const auto distinct = std::unique(nonces.begin(), nonces.end()) - nonces.begin();
  EXPECT_GE(distinct, 6);
}

// The ways a sealed record can be made to fail only its authentication. The
// checksum covers the stored bytes only, so a changed index or sequence
// number passes it; the additional data covers both.
enum class tamper { ciphertext, tag, moved, wrong_key, index, sequence };

TEST(FlashCrypto, AnImageWhoseRecordsAllFailAuthenticationIsRefused) {
  for (tamper t : {tamper::ciphertext, tamper::tag, tamper::moved, tamper::wrong_key, tamper::index,
                   tamper::sequence}) {
    SCOPED_TRACE(static_cast<int>(t));
    test_key key(32, 0x11);
    test_key other(32, 0x22);
    ram_device dev(4, 2, 4096, 256, key.id());
    {
      flash_mount m(&dev.drv);
      // The index case writes block 1 and then relabels it as block 0.
      m.write(t == tamper::index ? 4000 : 0, pattern(4000, 1));
    }
    const std::vector<uint64_t> recs = record_blocks(dev, 4);
    ASSERT_EQ(recs.size(), 1u);
    const uint64_t off = recs[0];
    switch (t) {
      case tamper::ciphertext:
        *dev.at(off + 32 + 12 + 100) ^= 1;
        reseal_checksum(dev, off);
        break;
      case tamper::tag:
        *dev.at(off + 32 + 12 + 4000 + 3) ^= 0x80;
        reseal_checksum(dev, off);
        break;
      case tamper::moved: {
        const uint64_t to = (off + 4096) % (4 * 4096);
        std::memcpy(dev.at(to), dev.at(off), 4096);
        std::memset(dev.at(off), 0xFF, 4096);
        break;
      }
      case tamper::wrong_key:
        vflash_ram_describe(dev.ram, 256, other.id(), &dev.drv);
        dev.drv.store_size = 2 * 4096;
        break;
      case tamper::index:
        std::memset(dev.at(off + 4), 0, 4);
        break;
      case tamper::sequence:
        *dev.at(off + 12) = 2;
        break;
    }
    // The checksum holds, so the record is found; as it is the only one and
    // does not open, the key cannot be told from a wrong one: the mount is
    // refused before anything could be written.
    flash_mount m;
    EXPECT_EQ(m.mount(&dev.drv), VERR_ACCESS);
    EXPECT_EQ(dev.drv.error_flags, 0);
  }
}

uint32_t no_key(void*) { return 0; }

TEST(FlashCrypto, WritesFailWithoutAKey) {
  ram_device dev(4, 1);
  dev.drv.get_key = no_key;
  flash_mount m(&dev.drv);
  EXPECT_EQ(m.write(0, pattern(4000, 2)), 0u);
  EXPECT_EQ(m.flags(), VFLASH_ERR_PROGRAM);
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
