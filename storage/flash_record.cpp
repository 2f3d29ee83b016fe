// Encoding and checking of the flash record header.
#include "storage/flash_record.h"

#include <bit>
#include <cstring>

#include "storage/vcrc32.h"

static_assert(std::endian::native == std::endian::little, "the record is little-endian and copied as is");

namespace {

constexpr uint32_t kCrcAt = 16;
constexpr uint32_t kZeroAt = 20;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The CRC-32 covers the stored bytes only, as the record format fixes it:
// records written by other implementations must check here, and ours there.
// A plain record's index, length and sequence number are therefore not
// checksummed (they are held to their bounds and re-checked at every load);
// with encryption they are authenticated through the additional data, so a
// changed header field fails the record's authentication.
uint32_t checksum(const uint8_t* rec, uint32_t stored) { return vcrc32(0, rec + VFLASH_HEADER, stored); }

}  // namespace

void vflash_header_encode(uint8_t* rec, const vflash_header& h) {
  store32(rec, VFLASH_MAGIC);
  store32(rec + 4, h.index);
  store32(rec + 8, h.stored);
  store32(rec + 12, h.seq);
  std::memset(rec + kZeroAt, 0, VFLASH_HEADER - kZeroAt);
  store32(rec + kCrcAt, checksum(rec, h.stored));
}

bool vflash_header_decode(const uint8_t* rec, uint32_t logical, uint32_t min, uint32_t max, vflash_header* out) {
  if (load32(rec) != VFLASH_MAGIC) return false;
  for (uint32_t i = kZeroAt; i < VFLASH_HEADER; ++i)
    if (rec[i] != 0) return false;
  const vflash_header h{load32(rec + 4), load32(rec + 8), load32(rec + 12)};
  if (h.index >= logical || h.stored < min || h.stored > max) return false;
  *out = h;
  return true;
}

bool vflash_record_check(const uint8_t* rec, const vflash_header& h) {
  return load32(rec + kCrcAt) == checksum(rec, h.stored);
}

void vflash_record_aad(uint8_t* out, uint64_t address, const vflash_header& h) {
  std::memcpy(out, &address, 8);
  store32(out + 8, VFLASH_MAGIC);
  store32(out + 12, h.index);
  store32(out + 16, h.seq);
  store32(out + 20, h.stored);
}
