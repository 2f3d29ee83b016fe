// The littlefs file system "fslfs": a littlefs volume on a raw-mode flash
// file, its directories and files served through the unified file system.
//
// Mount argument: an fslfs_arg naming an open file of an "fsflash" mount in
// raw mode. The volume's geometry comes from that mount's descriptor: one
// littlefs block per erase block, reads and programs in program units, a
// cache of c bytes (c = program unit doubled while the erase block halved
// stays above it), a lookahead of half a program unit (the unit itself when
// below 3), metadata relocated every 500 erases. littlefs block I/O becomes
// vufs_read / vufs_write on the flash file at block * block size + offset;
// its erase is a no-op (the flash file erases each block as a write enters
// it) and its sync a zero-length write.
//
// Codes: a negative littlefs result e is reported as e - 100 (no entry is
// -102), except that stat of a missing entry gives -27. Hook failures reach
// littlefs as -98 (short transfer) or the flash file's own code.
// - Opening a directory (or the empty path) gives its listing: a RAM file of
//   records "%s,%u,%llu,%u,%u,%u;", "." and ".." first, positioned at 0.
// - Opening a missing file with VUFS_CREATE first makes its missing parent
//   directories; a path ending in "/" makes the directory and lists it.
// - Removing an entry also removes the parent directories it leaves empty.
// - Seek to -1 asks for the size including unwritten appends; truncate to
//   -1 keeps the size; both sync; a zero-length write syncs.
//
// Ownership: the mounter owns the fslfs_arg and the flash file and keeps
// both alive while mounted. Each open file is an object holding its littlefs
// handle and one reference on its mount (so the mount outlives its files);
// the instance lists its open files and closes any still open at detach.
// Concurrency: every littlefs call of a mount runs under the mount's
// recursive lock (also handed to littlefs as its lock hooks); the flash
// store's lock is taken inside it, never the other way round.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/verr.h"
#include "core/vobj.h"

// fslfs_arg::format values.
constexpr uint8_t FSLFS_FORMAT_NONE = 0;
// Format when mounting fails and the device holds nothing that looks like a
// volume (storage/volume_probe.h); otherwise the mount's failure stands and
// the device is untouched.
constexpr uint8_t FSLFS_FORMAT_BLANK = 1;
constexpr uint8_t FSLFS_FORMAT_OVER = 2;  // format whenever mounting fails

struct fslfs_arg {
  vhandle flash;   // an open file of a raw-mode "fsflash" mount
  uint8_t format;  // FSLFS_FORMAT_*
};

// Registers the type "fslfs" (built-in type entry 10). 0 or the code of the
// registration.
verr_t fslfs_register();

// What a check of a littlefs volume found.
struct fslfs_check_report {
  struct problem {
    std::string path;  // the file or directory; empty for the volume's block walk
    verr_t code;       // the littlefs result as a framework code (-184 corrupt, ...)
    std::string what;  // what could not be done, in words
  };
  std::vector<problem> problems;
  uint32_t files = 0;        // files read to their end
  uint32_t dirs = 0;         // directories listed (the root included)
  uint32_t blocks_used = 0;  // distinct blocks the metadata and files reach
  uint32_t block_count = 0;  // blocks of the volume
};

// Walks the volume of the "fslfs" mount `mount` under its lock: every block
// the metadata pairs and file skip-lists reach (each must lie inside the
// volume), every directory, and every file read to the end its entry states.
// littlefs keeps no allocation table, so nothing can be lost and there is
// nothing to repair. 0 with *report filled whatever was found; -57 for a
// mount of another type or one not attached, -19 without memory.
verr_t fslfs_check(vhandle mount, fslfs_check_report* report);
