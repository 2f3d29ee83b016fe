// CRC-32: a table path (eight bytes per step with eight derived tables) and,
// where the processor has carry-less multiplication, a folding path for
// long inputs.
//
// Folding: the message is a polynomial over GF(2) and the CRC depends only
// on it modulo P. A 128-bit register R (bit-reflected, as the bytes lie in
// memory) holding the part read so far is moved D bits further by
// R * x^D = R_high * x^(D+64) + R_low * x^D, and each half-product is
// replaced by the 64-bit half times (x^k mod P), which keeps it below 96
// bits. The product of two reflected 64-bit operands is the reflection of
// their product times x, so the constants are x^(D+63) and x^(D-1) mod P.
// Four registers fold 64 bytes per step, then merge into one; what is left
// is congruent to the whole message so far, and the table path finishes on
// its 16 bytes and the tail.
#include "storage/vcrc32.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little);

using table_set = std::array<std::array<uint32_t, 256>, 8>;

constexpr table_set make_tables() {
  table_set t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr table_set kTables = make_tables();

// The table path on the raw register (no inversions).
uint32_t crc_table(uint32_t c, const uint8_t* p, size_t len) {
  for (; len >= 8; len -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
  }
  for (; len > 0; --len, ++p) c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

// x^n mod P in normal bit order, P = x^32 + 0x04C11DB7.
constexpr uint64_t x_pow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return r;
}

// The 64-bit lane value of a polynomial of degree below 64: bit i holds the
// coefficient of x^(63 - i).
constexpr uint64_t reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i)
    if (v >> i & 1) r |= uint64_t{1} << (63 - i);
  return r;
}

struct fold_constants {
  uint64_t low_lane;   // multiplies the register's low 64 bits: x^(D+63) mod P
  uint64_t high_lane;  // multiplies its high 64 bits: x^(D-1) mod P
};
constexpr fold_constants fold_by(unsigned d) { return {reflect64(x_pow_mod(d + 63)), reflect64(x_pow_mod(d - 1))}; }
constexpr fold_constants kFold512 = fold_by(512);
constexpr fold_constants kFold128 = fold_by(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i r, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs len >= 64. Returns the raw register after the whole input.
__attribute__((target("pclmul,sse2"))) uint32_t crc_fold(uint32_t c, const uint8_t* p, size_t len) {
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold512.high_lane),
                                    static_cast<long long>(kFold512.low_lane));
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold128.high_lane),
                                    static_cast<long long>(kFold128.low_lane));
  __m128i r0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i r1 = load(p + 16), r2 = load(p + 32), r3 = load(p + 48);
  p += 64;
  len -= 64;
  for (; len >= 64; len -= 64, p += 64) {
    r0 = _mm_xor_si128(fold(r0, k4), load(p));
    r1 = _mm_xor_si128(fold(r1, k4), load(p + 16));
    r2 = _mm_xor_si128(fold(r2, k4), load(p + 32));
    r3 = _mm_xor_si128(fold(r3, k4), load(p + 48));
  }
  __m128i r = _mm_xor_si128(fold(r0, k1), r1);
  r = _mm_xor_si128(fold(r, k1), r2);
  r = _mm_xor_si128(fold(r, k1), r3);
  for (; len >= 16; len -= 16, p += 16) r = _mm_xor_si128(fold(r, k1), load(p));
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), r);
  return crc_table(crc_table(0, rest, sizeof rest), p, len);
}

bool has_clmul() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return yes;
}

}  // namespace

uint32_t vcrc32(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t c = len >= 64 && has_clmul() ? crc_fold(~crc, p, len) : crc_table(~crc, p, len);
  return ~c;
}

// For tests: the table path alone.
uint32_t vcrc32_table(uint32_t crc, const void* data, size_t len) {
  return ~crc_table(~crc, static_cast<const uint8_t*>(data), len);
}
