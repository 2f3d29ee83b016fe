// Internals of the "fsfat" type shared by its files: the instance record,
// the drive table, the engine's disk description for a drive, the time
// stamp and the code and mode mappings.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/vlist.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"
#include "storage/fat/fat.h"
#include "storage/fsfat.h"
#include "storage/fsfat_journal.h"

constexpr int FSFAT_DRIVES = 8;
constexpr uint32_t FSFAT_PATH_MAX = 256;  // a formatted drive path must stay below this
constexpr uint32_t FSFAT_LOCK_TICKS = 10000;  // the volume lock's wait (1 s)
constexpr uint32_t FSFAT_DEFAULT_STAMP = 0x50210000;  // 2020-01-01 00:00:00
constexpr const char* FSFAT_CLOCK = "/sys/dev/rtc0";

// One per mount. lock guards files and the capacity figures; volume_lock is
// handed to the engine as its per-volume lock (the disk hooks run under it,
// so block_buffer, the sector cache and the journal need no lock of their
// own). flash, the
// geometry, the journal and drive are set by attach and cleared by detach.
struct fsfat_instance {
  vhandle lock = nullptr;
  vhandle volume_lock = nullptr;
  std::string mount_path;       // copied at create
  fsfat_arg arg{};
  vhandle flash = nullptr;      // the mount argument's flash file; none when not attached
  uint32_t sector_size = 0;
  uint32_t erase_size = 0;      // the flash erase block (a multiple of sector_size)
  std::unique_ptr<uint8_t[]> block_buffer;  // one erase block, when larger than a sector
  uint64_t sector_count = 0;    // the volume's: the device less the journal blocks
  fsfat_journal journal;        // atomic block writes, when the device has one
  // A block device whose erase block is one sector: it writes each block
  // whole by itself, so the journal's copy is left out (a record left by a
  // cut on flash is still replayed at attach).
  bool whole_blocks = false;
  // Sectors read one at a time (directories, FAT, boot sectors) are kept in
  // a set-associative cache on block devices, so that a scan of a directory
  // does not go to the device for every sector again; writes replace or
  // drop what it holds. sector_tags[i] is sector + 1 of slot i, 0 when
  // empty; cache_turn picks the slot a full set gives up.
  std::unique_ptr<uint8_t[]> sector_cache;
  std::unique_ptr<uint64_t[]> sector_tags;
  uint32_t cache_slots = 0;
  uint32_t cache_turn = 0;
  int drive = -1;               // the claimed drive number; -1 none
  fat_disk disk{};              // context: the drive number
  fat_fs fs{};                  // the engine's volume
  bool mounted = false;
  vlist files;                  // open fsfat_file records (under lock)
};

// Gives the instance its sector cache (none when memory is short: the disk
// hooks then read every sector from the device).
void fsfat_cache_make(fsfat_instance* in);

// Reads or writes len bytes of the flash file at byte pos: true when all moved.
bool fsfat_flash_read(vhandle flash, uint8_t* buf, uint32_t len, uint64_t pos);
bool fsfat_flash_write(vhandle flash, const uint8_t* buf, uint32_t len, uint64_t pos);

// Claims the lowest free drive for in under the runtime lock: its number,
// or -22 when all are taken.
int fsfat_drive_claim(fsfat_instance* in);
// Empties drive d's slot (under the runtime lock).
void fsfat_drive_release(int d);
// The instance on drive d, or none.
fsfat_instance* fsfat_drive_instance(int d);
// Fills in->disk with the hooks of drive in->drive.
void fsfat_build_disk(fsfat_instance* in);

// The current local time from the clock at path, packed as a FAT time stamp;
// FSFAT_DEFAULT_STAMP when it cannot be read or falls outside 1980..2107.
uint32_t fsfat_stamp(const char* clock_path);
// Seconds (the framework's calendar) of a FAT date and time; 0 when the
// fields are out of range.
uint32_t fsfat_seconds(uint16_t date, uint16_t time);

// Engine result to framework code: 0, -27 (no file, no path), else -100 - r.
inline verr_t fsfat_code(fat_result r) {
  if (r == FR_OK) return 0;
  if (r == FR_NO_FILE || r == FR_NO_PATH) return VERR_NOTFOUND;
  return -100 - static_cast<verr_t>(r);
}

// Engine open mode of a vufs mode.
inline uint8_t fsfat_mode(uint32_t mode) {
  uint8_t m = 0;
  if (mode & VUFS_READ) m |= FA_READ;
  if (mode & VUFS_WRITE) m |= FA_WRITE;
  if (mode & VUFS_CREATE) m |= FA_OPEN_ALWAYS;
  if (mode & VUFS_EXCL) m |= FA_CREATE_NEW;
  if (mode & VUFS_TRUNC) m |= FA_CREATE_ALWAYS;
  return m;
}
