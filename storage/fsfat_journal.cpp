// The write-ahead journal of fsfat volumes (contract in storage/fsfat_journal.h).
#include "storage/fsfat_journal.h"

#include <cstring>
#include <new>

#include "core/verr.h"
#include "storage/fat/fat.h"
#include "storage/fsfat_internal.h"
#include "storage/vcrc32.h"

namespace {

constexpr uint32_t kMarkerMagic = 0x4C4E4A46;  // "FJNL"
constexpr uint32_t kRecordMagic = 0x52434A46;  // "FJCR"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeader = 32;
constexpr uint32_t kCrcAt = 20;
constexpr uint32_t kRetireAt = 28;
constexpr uint32_t kLive = 0xFFFFFFFF;  // the retire word of a record not yet retired

uint32_t ld32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t ld64(const uint8_t* p) { return ld32(p) | uint64_t(ld32(p + 4)) << 32; }
void st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void st64(uint8_t* p, uint64_t v) {
  st32(p, uint32_t(v));
  st32(p + 4, uint32_t(v >> 32));
}

uint64_t record_at(const fsfat_journal* j) { return (j->first + 1) * j->erase; }

// The marker block's 32 bytes: magic, version, erase size, first journal
// block, CRC of the 20 bytes before it.
void make_marker(const fsfat_journal* j, uint8_t* m) {
  std::memset(m, 0, kHeader);
  st32(m, kMarkerMagic);
  st32(m + 4, kVersion);
  st32(m + 8, j->erase);
  st64(m + 12, j->first);
  st32(m + kCrcAt, vcrc32(0, m, kCrcAt));
}

// Where a boot sector at the start of the device says its volume ends, in
// bytes; 0 when sector 0 holds no boot sector (a torn one included).
uint64_t volume_end(const uint8_t* b) {
  if (!std::memcmp(b + 3, "EXFAT   ", 8)) {
    const uint32_t shift = b[108];
    return shift >= 9 && shift <= 12 ? ld64(b + 72) << shift : 0;
  }
  if (b[510] != 0x55 || b[511] != 0xAA) return 0;
  const uint32_t bps = uint32_t(b[11]) | uint32_t(b[12]) << 8;
  if (bps < FAT_MIN_SS || bps > FAT_MAX_SS || (bps & (bps - 1))) return 0;
  const uint32_t tot16 = uint32_t(b[19]) | uint32_t(b[20]) << 8;
  return uint64_t(tot16 ? tot16 : ld32(b + 32)) * bps;
}

bool setup(fsfat_journal* j, vhandle flash, uint32_t erase, uint64_t device_size) {
  *j = fsfat_journal{};
  const uint64_t blocks = erase ? device_size / erase : 0;
  if (blocks <= FSFAT_JOURNAL_BLOCKS) return false;
  j->flash = flash;
  j->erase = erase;
  j->first = blocks - FSFAT_JOURNAL_BLOCKS;
  return true;
}

bool alloc(fsfat_journal* j) {
  j->record.reset(new (std::nothrow) uint8_t[kHeader + j->erase]);
  return j->record != nullptr;
}

bool retire(fsfat_journal* j) {
  static const uint8_t kZero[4] = {};
  return fsfat_flash_write(j->flash, kZero, sizeof kZero, record_at(j) + kRetireAt);
}

}  // namespace

int fsfat_journal_open(fsfat_journal* j, vhandle flash, uint32_t erase, uint64_t device_size) {
  if (!setup(j, flash, erase, device_size)) return 0;
  uint8_t head[FAT_MIN_SS], want[kHeader];
  if (!fsfat_flash_read(flash, head, kHeader, j->first * erase)) return VERR_IO;
  make_marker(j, want);
  if (std::memcmp(head, want, kHeader) != 0) return 0;
  if (!fsfat_flash_read(flash, head, sizeof head, 0)) return VERR_IO;
  if (volume_end(head) > j->first * erase) return 0;  // a volume over the whole device
  if (!alloc(j)) return VERR_NOMEM;
  uint8_t* r = j->record.get();
  if (!fsfat_flash_read(flash, r, kHeader + erase, record_at(j))) return VERR_IO;
  j->seq = ld32(r + 4);
  const bool whole = ld32(r) == kRecordMagic && ld32(r + 16) == erase && ld64(r + 8) < j->first &&
                     vcrc32(vcrc32(0, r, kCrcAt), r + kHeader, erase) == ld32(r + kCrcAt);
  if (whole && ld32(r + kRetireAt) == kLive) {
    if (!fsfat_flash_write(flash, r + kHeader, erase, ld64(r + 8) * erase) || !retire(j)) return VERR_IO;
  }
  j->active = true;
  return 1;
}

int fsfat_journal_create(fsfat_journal* j, vhandle flash, uint32_t erase, uint64_t device_size) {
  if (!setup(j, flash, erase, device_size)) return VERR_INVAL;
  if (!alloc(j)) return VERR_NOMEM;
  // The old record goes first: a cut before the marker is written leaves no
  // journal, and none that could replay a stale block onto the new volume.
  uint8_t m[kHeader] = {};
  if (!fsfat_flash_write(flash, m, kHeader, record_at(j))) return VERR_IO;
  make_marker(j, m);
  if (!fsfat_flash_write(flash, m, kHeader, j->first * erase)) return VERR_IO;
  j->active = true;
  return 0;
}

bool fsfat_journal_wipe(fsfat_journal* j) {
  j->active = false;
  uint8_t* blank = j->record.get();
  if (!blank) return false;
  std::memset(blank, 0xFF, j->erase);
  bool ok = true;
  for (uint64_t b = j->first; b < j->first + FSFAT_JOURNAL_BLOCKS; ++b)
    ok = fsfat_flash_write(j->flash, blank, j->erase, b * j->erase) && ok;
  return ok;
}

uint64_t fsfat_journal_volume_bytes(const fsfat_journal* j, uint64_t device_size) {
  return j->active ? j->first * j->erase : device_size;
}

bool fsfat_journal_write(fsfat_journal* j, uint64_t target, const uint8_t* data) {
  uint8_t* r = j->record.get();
  std::memset(r, 0, kHeader);
  st32(r, kRecordMagic);
  st32(r + 4, ++j->seq);
  st64(r + 8, target);
  st32(r + 16, j->erase);
  std::memcpy(r + kHeader, data, j->erase);
  st32(r + kCrcAt, vcrc32(vcrc32(0, r, kCrcAt), data, j->erase));
  st32(r + kRetireAt, kLive);
  return fsfat_flash_write(j->flash, r, kHeader + j->erase, record_at(j)) &&
         fsfat_flash_write(j->flash, data, j->erase, target * j->erase) && retire(j);
}
