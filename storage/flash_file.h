// The file flash: a flash device kept in an image file of the host, so that
// a volume persists across runs. It behaves like the RAM flash (an erase
// sets a block to 0xFF, a program stores the AND of old and new bytes) and
// reaches the file with positioned reads and writes only.
//
// Block mode: the image is a block device, as a disk or a memory card is,
// not flash. A program replaces the bytes in place with one positioned
// write of any length, and an erase changes nothing. This is how file
// systems on host images (FAT, littlefs) run at the speed of the host's
// file; the flash behaviour stays for images that stand for flash chips.
//
// Durability: with sync_each, every program and erase is synced to stable
// storage before its hook returns; without it the bytes are durable once
// vflash_file_sync (or the close) returns. A sync with nothing written
// since the last one (or since the open) costs no call to the host.
//
// After a cut: the journals and commit records of the file systems above
// never depend on bytes reading as erased, so what they promise on flash
// holds in block mode too, a write cut short leaving each of its sectors
// old or new instead of a block partly erased. That covers a run that is
// killed: whatever it wrote reached the host's cache in order. A cut of the
// host's own power keeps that order only with sync_each; without it the
// writes since the last sync may reach the disk in any order, and only
// what a sync made durable is certain.
//
// Sharing: an image open for writing is locked exclusively, one open for
// reading only is locked shared, for as long as it is open; a second opener
// that conflicts (another process, or another open in this one) is refused
// at once with -11 instead of damaging the image under the first.
//
// Ownership: the opener owns the device and closes it after every mount on
// it is gone. Hooks keep no shared buffer or offset, so concurrent calls are
// safe as long as they touch different bytes.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "storage/fsflash.h"

struct vflash_file;

// How an image is opened.
struct vflash_file_options {
  uint64_t size = 0;         // bytes; a non-zero multiple of erase_block
  uint32_t erase_block = 0;  // bytes per erase block; non-zero
  bool sync_each = false;    // every program and erase synced before its hook returns
  bool create = true;        // make the image when it is missing
  // A new image is a sparse file of zeros that takes no space until written,
  // instead of size bytes of 0xFF. For file systems that write a block
  // before they read it (littlefs, FAT), never for a device read as such.
  bool sparse = false;
  bool read_only = false;    // open for reading only: program and erase fail with -39
  // When the existing image may not be written (-39), open it for reading
  // only instead of failing; vflash_file_read_only tells which it became.
  bool read_only_fallback = false;
  // A block device instead of flash (see above). The driver's block flag
  // tells the store above; record mode refuses it.
  bool block = false;
};

// Opens (or makes) the image at the host path as opt says and takes its
// lock. An existing image must have exactly opt.size bytes. A new image
// filled with 0xFF is made only when the host's file system has room for
// it. Whatever fails, an image made by this call is removed again.
// 0; -57 bad options or a size that differs; -19; -27 no such image (or
// directory); -39 no permission; -22 no room on the host for a new image;
// -11 the image is in use (locked by another opener); -23 other failures.
verr_t vflash_file_open_with(const char* path, const vflash_file_options& opt, vflash_file** out);
// The same, for reading and writing, a missing image made filled with 0xFF.
verr_t vflash_file_open(const char* path, uint64_t size, uint32_t erase_block, bool sync_each, vflash_file** out);
// Whether the image is open for reading only.
bool vflash_file_read_only(const vflash_file* f);
// Syncs and closes (nothing for none).
void vflash_file_close(vflash_file* f);
// Makes every program and erase so far durable. 0 or -23.
verr_t vflash_file_sync(vflash_file* f);

// Fills drv for a mount of the whole image, as vflash_ram_describe does.
void vflash_file_describe(vflash_file* f, uint32_t program_unit, uint32_t key, vflash_driver* drv);
