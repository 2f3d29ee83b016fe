// The RAM flash: a flash device in memory that behaves like NOR flash. An
// erase sets a whole erase block to 0xFF; a program can only clear bits (it
// stores the AND of the old and the new bytes), so a program over bytes that
// were not erased shows up as corrupted data.
//
// Ownership: the creator owns the device and frees it after every mount on
// it is gone. The hooks keep no lock: the flash store calls them under its
// own lock; other users serialise their calls.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "storage/fsflash.h"

struct vflash_ram;

// A device of size bytes (a non-zero multiple of erase_block, which is not
// 0), all 0xFF. 0, -57, -19.
verr_t vflash_ram_create(uint64_t size, uint32_t erase_block, vflash_ram** out);
void vflash_ram_free(vflash_ram* ram);

// Fills drv for a mount of the whole device: base 0, the device size and
// erase block, program_unit, the read, program, erase block and erase chip
// hooks; raw mode, store size 0, no write-through. With a non-zero key the
// get key hook returns it (which turns encryption and record mode on). The
// mounter sets the record fields it wants afterwards.
void vflash_ram_describe(vflash_ram* ram, uint32_t program_unit, uint32_t key, vflash_driver* drv);

// The device's bytes (size bytes), for loading and inspecting images.
uint8_t* vflash_ram_bytes(vflash_ram* ram);
uint64_t vflash_ram_size(const vflash_ram* ram);
