// CRC-32: known check values, chaining, and the folding path against the
// byte tables over lengths around every step size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/vcrc32.h"

namespace {

TEST(Crc32, KnownValuesAndChaining) {
  EXPECT_EQ(vcrc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(vcrc32(0, "", 0), 0u);
  std::vector<uint8_t> b(5120);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(vcrc32(0, b.data(), b.size()), 0x670222CBu);
  EXPECT_EQ(vcrc32(vcrc32(0, b.data(), 1000), b.data() + 1000, b.size() - 1000), vcrc32(0, b.data(), b.size()));
}

TEST(Crc32, FoldingAgreesWithTheTables) {
  std::vector<uint8_t> b(4200);
  uint32_t x = 1;
  for (auto& c : b) c = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (size_t len = 0; len < 300; ++len) {
    ASSERT_EQ(vcrc32(len, b.data() + len % 7, len), vcrc32_table(len, b.data() + len % 7, len)) << len;
  }
  for (size_t len : {4000u, 4028u, 4032u, 4060u, 4200u}) EXPECT_EQ(vcrc32(9, b.data(), len), vcrc32_table(9, b.data(), len));
}

}  // namespace
