// The FAT file system "fsfat": a FAT12/16/32 or exFAT volume on a raw-mode flash file,
// its directories and files served through the unified file system.
//
// Mount argument: an fsfat_arg naming an open file of an "fsflash" mount in
// raw mode, and for a format the FAT types it may write. The volume's
// sectors are the flash erase blocks capped at 4096 bytes (so 512 to 4096
// bytes); the sector count is the device size over that, less the three
// erase blocks of the block-write journal on devices that have one
// (storage/fsfat_journal.h): a format through this type lays one out at the
// end of the device, and with it no power cut, even inside a block write,
// loses what was synced before. Volumes made over the whole device by other
// tools mount without it and are not protected against a cut inside a
// block write; their boot sector is never rewritten (exFAT's dirty flag
// stays as found), so no cut makes them unmountable. Each mount claims one of 8 process-wide drive numbers (the
// lowest free one); the engine's disk I/O reaches the mount through its
// drive number and becomes vufs_read / vufs_write on the flash file at
// sector * sector size, its sync a zero-length write. A write always covers
// whole erase blocks (the flash file erases a block only when a write enters
// it at its start): with erase blocks larger than 4096 bytes the rest of
// each block is read and written back with the sectors. FAT, directory and
// boot blocks, and blocks shared with other files' data, go through the
// journal; blocks holding only the data of the file being written do not. Time stamps come from
// "/sys/dev/rtc0" (local time); when it cannot be read, or its year lies
// outside what FAT dates hold (1980..2107), files are stamped 2020-01-01
// 00:00:00.
//
// Codes: engine result 0 is success, 4 and 5 (no file, no path) are -27,
// any other result r is -100 - r (so -113 for a disk without a FAT volume,
// -114 when the device is too small or too large for the FAT types allowed,
// -116 for a file that is open elsewhere). Attach: -57 for a bad argument
// or geometry, -18 when already attached, -22 when all 8 drives are taken,
// -19 without memory. A formatted drive path ("%d:/%s") of 256 bytes or
// more gives -57.
// - Opening a directory (or the empty path) gives its listing: records
//   "%s,%u,%llu,%u,%u,%u;" without "." and "..", flags 0x1000000 (file) or
//   0x2000000 (directory) plus the FAT attribute byte, modification times in
//   seconds; names with ',', ';' or '%' escaped (fs/vufs_escape.h), and
//   paths reach such entries by the escaped name. Without the listing-file flag the listing is a new RAM file;
//   with it, the file ".vorn_dir_file_" in the listed directory itself
//   (never shown in listings). Either comes back positioned at 0.
// - Opening a missing file with VUFS_CREATE first makes its missing parent
//   directories; a path ending in "/" makes the directory and lists it.
// - Removing an entry also removes the parent directories it leaves empty.
// - Seek to -1 goes to the end; truncate to -1 keeps the size; a
//   zero-length write syncs the file.
// - A seek past the end of a file open for writing only moves the position
//   (a read there gives 0 bytes); the file grows, with zeros, when it is
//   written there or truncated to a larger size. A read-only file stops
//   seeks at its end.
// - A write that finds the volume full gives -22 once nothing more fits
//   (a short count before), -25 at the largest file size the volume holds.
// - A file open for writing cannot be opened again, and an open file cannot
//   be removed or renamed (-116).
//
// Ownership: the mounter owns the fsfat_arg and the flash file and keeps
// both alive while mounted. Each open file is an object holding its engine
// handle and one reference on its mount; the instance lists its open files
// and closes any still open at detach.
// Concurrency: the engine serialises each volume with the volume lock (the
// framework's recursive lock, waited for at most 1 s; a time-out fails the
// call with -115); the instance lock guards the list of open files and the
// capacity figures. Lock order: instance lock, volume lock, flash store lock.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// fsfat_arg::format values.
constexpr uint8_t FSFAT_FORMAT_NONE = 0;   // never format: -113 without a volume
// Format when no FAT volume mounts and the device holds nothing that looks
// like one either (no FAT or exFAT boot record, no littlefs superblock, no
// boot sector signature): blank, erased or foreign data. Otherwise -113,
// with the device untouched.
constexpr uint8_t FSFAT_FORMAT_BLANK = 1;
constexpr uint8_t FSFAT_FORMAT_OVER = 2;   // format whenever no FAT volume mounts

struct fsfat_arg {
  vhandle flash;         // an open file of a raw-mode "fsflash" mount
  uint8_t format;        // FSFAT_FORMAT_*
  uint8_t listing_file;  // 1 = directory listings are files on the volume
  uint8_t fat_types;     // FM_* bits a format may choose from; 0 = any, by size
};

// Registers the type "fsfat" (built-in type entry 11). 0 or the code of the
// registration.
verr_t fsfat_register();

struct fat_check_report;
// Checks the volume of the "fsfat" mount `mount` (storage/fat/fat_check.h);
// with repair, frees lost clusters. Runs under the instance lock. 0 with
// *report filled whatever the check found; -57 for a mount of another type
// or one not attached, -11 for a repair while a file of the volume is open,
// else the engine's code (-110 write-protected, -117 no memory, ...).
verr_t fsfat_check(vhandle mount, bool repair, fat_check_report* report);
