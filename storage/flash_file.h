// The file flash: a flash device kept in an image file of the host, so that
// a volume persists across runs. It behaves like the RAM flash (an erase
// sets a block to 0xFF, a program stores the AND of old and new bytes) and
// reaches the file with positioned reads and writes only.
//
// Durability: with sync_each, every program and erase is synced to stable
// storage before its hook returns; without it the bytes are durable once
// vflash_file_sync (or the close) returns.
//
// Ownership: the opener owns the device and closes it after every mount on
// it is gone. Hooks keep no shared buffer or offset, so concurrent calls are
// safe as long as they touch different bytes.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "storage/fsflash.h"

struct vflash_file;

// Opens the image at the host path, creating it filled with 0xFF when
// missing. size must be a non-zero multiple of erase_block (non-zero), and
// an existing image must have exactly size bytes. 0; -57; -19; -23 or -27
// when the file cannot be opened, made or filled.
verr_t vflash_file_open(const char* path, uint64_t size, uint32_t erase_block, bool sync_each, vflash_file** out);
// Syncs and closes (nothing for none).
void vflash_file_close(vflash_file* f);
// Makes every program and erase so far durable. 0 or -23.
verr_t vflash_file_sync(vflash_file* f);

// Fills drv for a mount of the whole image, as vflash_ram_describe does.
void vflash_file_describe(vflash_file* f, uint32_t program_unit, uint32_t key, vflash_driver* drv);
