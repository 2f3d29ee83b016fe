// Internals of the "fslfs" type shared by its files: the instance record,
// the littlefs configuration built from a flash geometry, and the code
// folding of littlefs results.
#pragma once
#include <cstdint>
#include <memory>

#include "core/vlist.h"
#include "core/vobj.h"
#include "fs/vufs.h"
#include "storage/fslfs.h"
#include "storage/fsflash.h"
#include "storage/littlefs/lfs.h"

// One per mount. lock is the recursive framework lock that brackets every
// littlefs call; files lists the open fslfs_file records (under lock).
struct fslfs_instance {
  vhandle lock = nullptr;
  vhandle flash = nullptr;  // the mount argument's flash file; none when not attached
  fslfs_arg arg{};
  lfs_t lfs{};
  lfs_config cfg{};
  bool mounted = false;
  vlist files;
  // The run on the flash file that the device hooks use, begun when the
  // flash file is taken at attach and ended when it is let go (under lock).
  vufs_run run{};
  // The flash store's lock (retained with the run), held inside every
  // littlefs call after lock: the device accesses of one call then take it
  // only recursively. None when the store gives none.
  vhandle flash_lock = nullptr;
  // On a block device, programs at consecutive positions (the blocks of a
  // file being written) are held back here and reach the flash file in one
  // write: before any other program, before a read of bytes they cover
  // (which the run serves itself when it holds them all), at every sync and
  // at detach. Writes thus reach the device in the order littlefs made them.
  std::unique_ptr<uint8_t[]> held;
  uint64_t held_pos = 0;
  uint32_t held_len = 0;
  // On a block device, a read that starts where the one before it ended
  // (the blocks of a file read in order) fetches a window of the bytes
  // after it too, and the reads that follow inside the window come from
  // here. Any write empties it.
  std::unique_ptr<uint8_t[]> ahead;
  uint64_t ahead_pos = 0;
  uint32_t ahead_len = 0;
  uint64_t read_end = 0;  // where the last read ended
};

// Offset of littlefs results in the framework's code space.
constexpr int FSLFS_CODE_BASE = 100;
inline verr_t fslfs_code(int e) { return e - FSLFS_CODE_BASE; }

// Cache size for a geometry: the unit doubled while the block halved stays
// above it.
uint32_t fslfs_cache_size(uint32_t unit, uint32_t block);
// Lookahead bytes for a program unit: the unit below 3, else half of it.
uint32_t fslfs_lookahead_size(uint32_t unit);
// Fills in->cfg for the raw flash geometry drv, with in as the hooks'
// context.
void fslfs_build_config(fslfs_instance* in, const vflash_driver& drv);
// Writes the programs held back on a block device. 0, or the code of the
// failed write (the held bytes are gone then). Instance lock held.
int fslfs_device_flush(fslfs_instance* in);
