// Boot record and superblock recognition (contract in storage/volume_probe.h).
#include "storage/volume_probe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "fs/vufs.h"

namespace {

uint16_t ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t ld32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool signed_sector(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xAA; }

bool sector_size_ok(uint32_t ss) { return ss >= 512 && ss <= 4096 && (ss & (ss - 1)) == 0; }

// A FAT or exFAT boot record in the 512 bytes at s.
volume_found boot_record(const uint8_t* s, uint64_t offset) {
  volume_found f;
  f.offset = offset;
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
    const uint8_t shift = s[108];
    if (shift >= 9 && shift <= 12) {
      f.kind = volume_kind::exfat;
      f.sector_size = 1u << shift;
    }
    return f;
  }
  // A jump instruction, a sector size the format allows, a power-of-two
  // cluster, reserved sectors and at least one FAT.
  const uint32_t ss = ld16(s + 11);
  const uint8_t spc = s[13];
  if ((s[0] == 0xEB || s[0] == 0xE9) && sector_size_ok(ss) && spc != 0 && (spc & (spc - 1)) == 0 &&
      ld16(s + 14) != 0 && s[16] != 0) {
    f.kind = volume_kind::fat;
    f.sector_size = ss;
  }
  return f;
}

bool littlefs_at(const uint8_t* data, size_t len, size_t block) {
  return block + 16 <= len && std::memcmp(data + block + 8, "littlefs", 8) == 0;
}

constexpr uint32_t kLfsMinBlock = 128;       // littlefs's least block size
constexpr uint32_t kLfsMaxBlock = 1u << 24;  // beyond any erase block in use
constexpr uint32_t kLfsSuperblock = 0x0ff;
constexpr uint32_t kLfsInlineStruct = 0x201;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t lfs_type(uint32_t tag) { return (tag >> 20) & 0x7ff; }

}  // namespace

bool volume_lfs_head(const uint8_t* head, uint64_t device_size, uint32_t* block_size, uint32_t* block_count) {
  if (std::memcmp(head + 8, "littlefs", 8) != 0) return false;
  // Tags are big-endian, each XORed with the one before (the first with all ones).
  const uint32_t name = be32(head + 4) ^ 0xffffffffu;
  const uint32_t info = be32(head + 16) ^ name;
  if (lfs_type(name) != kLfsSuperblock || lfs_type(info) != kLfsInlineStruct) return false;
  const uint32_t block = ld32(head + 24), count = ld32(head + 28);
  if (block < kLfsMinBlock || block > kLfsMaxBlock || count < 2) return false;
  if (device_size != 0 && (device_size % block != 0 || count > device_size / block)) return false;
  *block_size = block;
  *block_count = count;
  return true;
}

volume_found volume_probe(const uint8_t* data, size_t len) {
  volume_found none;
  if (!data || len < 512) return none;
  // littlefs keeps its superblock at the start of blocks 0 and 1.
  size_t at = 0;
  bool lfs = littlefs_at(data, len, 0);
  for (size_t block = 512; !lfs && block <= 128 * 1024; block *= 2) {
    lfs = littlefs_at(data, len, block);
    at = block;
  }
  if (lfs) {
    volume_found f{volume_kind::littlefs, 0, 0};
    uint32_t block = 0, count = 0;
    // Block 1's copy counts only where it names its own block size.
    if (at + VOLUME_LFS_HEAD <= len && volume_lfs_head(data + at, 0, &block, &count) && (at == 0 || block == at)) {
      f.block_size = block;
      f.block_count = count;
    }
    return f;
  }
  volume_found f = boot_record(data, 0);
  if (f.kind != volume_kind::none) return f;
  if (!signed_sector(data)) return none;
  // A partition table: the first partition's boot record, when its start
  // (in 512-byte sectors) lies in what was read.
  const uint64_t start = uint64_t{ld32(data + 446 + 8)} * 512;
  if (data[446 + 4] != 0 && start > 0 && start + 512 <= len) {
    f = boot_record(data + start, start);
    if (f.kind != volume_kind::none) return f;
  }
  return volume_found{volume_kind::boot_sector, 0, 0};
}

verr_t volume_probe_flash(vhandle flash, uint64_t device_size, volume_found* out) {
  const size_t len = static_cast<size_t>(std::min<uint64_t>(device_size, VOLUME_PROBE_BYTES));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[len]);
  if (!buf) return VERR_NOMEM;
  // The position goes as the read's user argument: the handle's own stays.
  uint64_t pos = 0;
  uint32_t n = static_cast<uint32_t>(len);
  if (!vufs_read(flash, buf.get(), &n, &pos, nullptr)) return verr_last_failure();
  *out = volume_probe(buf.get(), n);
  return 0;
}

std::string volume_describe(const volume_found& found) {
  switch (found.kind) {
    case volume_kind::none: return "";
    case volume_kind::boot_sector: return "boot sector signature";
    case volume_kind::fat: return "FAT volume with " + std::to_string(found.sector_size) + "-byte sectors";
    case volume_kind::exfat: return "exFAT volume with " + std::to_string(found.sector_size) + "-byte sectors";
    case volume_kind::littlefs: return "littlefs volume";
  }
  return "";
}
