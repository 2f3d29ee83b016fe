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
};

// Bytes volume_probe looks at: the first sector, a partition's boot record
// behind a partition table, and littlefs's second superblock copy at the
// block sizes it may have.
constexpr size_t VOLUME_PROBE_BYTES = 128 * 1024 + 512;

// Probes the first len bytes of a device (fewer than VOLUME_PROBE_BYTES on
// a small device; what lies past len is not looked at).
volume_found volume_probe(const uint8_t* data, size_t len);

// Reads the start of the open flash file (device_size bytes long; the read
// position travels as the read's user argument, as flash files take it)
// and probes it. 0 with *out filled, or the read's code.
verr_t volume_probe_flash(vhandle flash, uint64_t device_size, volume_found* out);

// "FAT volume with 4096-byte sectors", "exFAT volume with 512-byte
// sectors", "littlefs volume", "boot sector signature"; "" for none.
std::string volume_describe(const volume_found& found);
