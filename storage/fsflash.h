// The flash file system "fsflash": one flash device (or a region of one)
// presented as a single file.
//
// Whoever mounts the type passes a vflash_driver as the mount argument; the
// store reaches the device only through its hooks. The type has no open:
// opening the mount path gives a handle on the mount, and that handle is
// read, written, positioned and truncated like a file (paths below the mount
// are refused with -40).
//
// Two modes, chosen by the descriptor:
// - raw: the file is the device region. A write erases each erase block as
//   it enters it and programs the bytes in program units. On a block device
//   (the descriptor's block flag: a host image file, a disk) a write is one
//   program call of the whole range, which replaces the bytes in place.
// - record: the file is a sequence of logical blocks of D = (erase block
//   size / 4096) * 4000 bytes, each kept as one record in a physical erase
//   block (header, sequence number, CRC-32, optionally sealed with AES-GCM).
//   A new version of a block goes to a randomly chosen free block and the old
//   copy is released only after the new one has been read back and verified;
//   at attach the newest valid copy of each block wins. One logical block is
//   cached (partial writes merge there and are written back when another
//   block is needed, on a zero-length write, at unmount, or at once with the
//   write-through flag).
//
// Device failures do not fail file operations: they set the sticky error
// flags in the descriptor and the operation returns the bytes done. Read
// them with control value 0 ("error flag"). Configuration errors give -57,
// a second attach -18, out of memory -19, missing hooks -40, codes out of
// range -27. A record-mode attach fails with -39 on a device whose records
// are sealed when the descriptor has no key hook, or when the key does not
// open them: nothing is ever written to a sealed device without its key.
//
// Ownership: the descriptor belongs to the mounter and must outlive the
// mount; the store writes only its record flag (forced on by a key hook) and
// its error flags. Every operation runs under the store's lock, hooks
// included: hooks must not re-enter the same mount.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// Sticky error flags (vflash_driver::error_flags).
constexpr uint8_t VFLASH_ERR_READ = 1;
constexpr uint8_t VFLASH_ERR_PROGRAM = 2;
constexpr uint8_t VFLASH_ERR_ERASE = 4;

// Control values (vufs_getopt / vufs_setopt on a handle of the mount).
constexpr uint32_t VFLASH_OPT_ERROR = 0;        // "error flag": one byte, the flags
constexpr uint32_t VFLASH_OPT_SERIAL = 1;       // "serial number": the serial hooks
constexpr uint32_t VFLASH_OPT_ERASE_BLOCK = 2;  // "erase block": set only, 8-byte offset in the region
constexpr uint32_t VFLASH_OPT_ERASE_CHIP = 3;   // "erase chip": set only
// Record mode: code VFLASH_OPT_BLOCK + n reads (get) or writes (set) logical
// block n's data. n at or above the logical block count gives -27.
constexpr uint32_t VFLASH_OPT_BLOCK = 10;

// Bytes of data per 4096 bytes of erase block in record mode.
constexpr uint32_t VFLASH_DATA_PER_4K = 4000;

// The flash device descriptor, the mount argument. Hooks return 0 or a
// negative code (a result of -1 from a serial or erase hook reaches the
// caller of a control value as -24). Addresses are device addresses
// (base included).
struct vflash_driver {
  uint64_t base;               // device address of the region's first byte
  uint64_t device_size;        // bytes of the region; required
  uint64_t store_size;         // record mode: bytes of logical capacity, whole erase blocks
  uint32_t erase_block_size;   // bytes per erase block
  uint32_t program_unit;       // bytes per program operation; divides the erase block
  uint8_t record;              // 1 = record mode; forced to 1 when get_key is set
  uint8_t write_through;       // 1 = every write and truncate reaches the device before it returns
  uint8_t error_flags;         // sticky VFLASH_ERR_* bits; cleared at attach
  // 1 = a block device, not flash: a program replaces bytes in place at any
  // address and length, and nothing needs an erase first. Raw mode only.
  uint8_t block;
  verr_t (*read)(void* user, uint64_t address, void* buf, uint32_t len);           // required
  verr_t (*program)(void* user, uint64_t address, const void* buf, uint32_t len);  // required
  verr_t (*erase_block)(void* user, uint64_t address);                              // required
  verr_t (*erase_chip)(void* user, uint64_t zero);                                  // optional
  verr_t (*get_serial)(void* user, void* buf, uint32_t* len);                       // optional
  verr_t (*set_serial)(void* user, const void* buf, uint32_t* len);                 // optional
  // A PSA key identifier for AES-GCM, 0 = none. Its presence turns
  // encryption (and record mode) on.
  uint32_t (*get_key)(void* user);
  void (*release_key)(void* user, uint32_t key);  // optional; after each use of get_key
  void* user;                                     // passed to every hook
};

// Registers the type "fsflash" (built-in type entry 13). 0 or the code of
// the registration.
verr_t fsflash_register();

// The store lock of the fsflash mount that serves file (an open flash
// file), retained for the caller, who releases it; none when file is not
// of an fsflash mount. A file system kept on the flash file may hold it
// across one of its own operations, so that the many accesses inside the
// operation (each of which takes it again, recursively) pay for the lock
// once. It must be taken after the caller's own locks.
vhandle fsflash_store_lock(vhandle file);
