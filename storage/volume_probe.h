// What a device already holds, told from its first bytes before anything
// formats over it: a FAT12/16/32 or exFAT boot record (with its sector
// size), a littlefs superblock, or a bare boot sector signature (a
// partition table or a boot record of another kind).
//
// volume_probe works on bytes only; volume_probe_flash reads them from an
// open flash file first. Both only read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/verr.h"
#include "core/vobj.h"

enum class volume_kind : uint8_t {
  none,         // nothing recognised: blank, erased or foreign data
  boot_sector,  // the 0x55AA signature of a boot sector or partition table
  fat,          // a FAT12/16/32 boot record
  exfat,        // an exFAT boot record
  littlefs,     // a littlefs superblock
};

struct volume_found {
  volume_kind kind = volume_kind::none;
  uint32_t sector_size = 0;  // fat, exfat: bytes per sector of the boot record
  uint64_t offset = 0;       // where the boot record lies (a partition's start)
  uint32_t block_size = 0;   // littlefs: the superblock's block size, when its entry reads whole
  uint32_t block_count = 0;  // littlefs: the superblock's block count, likewise
};

// Bytes of a littlefs superblock head at the start of block 0 or 1: the
// revision count, the name tag and the magic "littlefs", then the
// inline-struct tag, the version, the block size and the block count.
constexpr size_t VOLUME_LFS_HEAD = 32;

// Reads a littlefs superblock head. true with the block size and count
// when it is one (tags, magic, a block size of 128 bytes to 16 MiB, at
// least two blocks) that fits a device of device_size bytes (the size a
// multiple of the block, the count within it); device_size 0 skips that.
bool volume_lfs_head(const uint8_t* head, uint64_t device_size, uint32_t* block_size, uint32_t* block_count);

// Bytes volume_probe looks at: the first sector, a partition's boot record
// behind a partition table, and littlefs's second superblock copy at the
// block sizes it may have.
constexpr size_t VOLUME_PROBE_BYTES = 128 * 1024 + 512;

// Probes the first len bytes of a device (fewer than VOLUME_PROBE_BYTES on
// a small device; what lies past len is not looked at). A littlefs volume
// is known by its magic; its geometry comes with it when the head reads.
volume_found volume_probe(const uint8_t* data, size_t len);

// Reads the start of the open flash file (device_size bytes long; the read
// position travels as the read's user argument, as flash files take it)
// and probes it. 0 with *out filled, or the read's code.
verr_t volume_probe_flash(vhandle flash, uint64_t device_size, volume_found* out);

// "FAT volume with 4096-byte sectors", "exFAT volume with 512-byte
// sectors", "littlefs volume", "boot sector signature"; "" for none.
std::string volume_describe(const volume_found& found);
