// The fault-injecting flash wrapper, for tests of anything that stands on a
// flash driver (the flash store, littlefs, FAT, SQLite).
//
// It wraps any vflash_driver: its own descriptor has the inner geometry and
// flags, and every hook goes through the wrapper to the inner hook with the
// inner user pointer. On the way it can
// - cut the power after the Nth program or erase call counted from when the
//   cut is armed: that call still reaches the device (a program may be torn
//   so that only its first half lands), and every hook call after it fails
//   with -24 and changes nothing until the power is restored;
// - make chosen erase blocks bad in one of the ways worn flash goes bad
//   (vflash_bad): failing or silently ignoring programs, erases or both,
//   or failing reads;
// - hold writes back until a sync, as a device with a write-back cache
//   that reorders its writes does: while holding, each block changed since
//   the last vflash_fault_sync keeps its content at that sync, and the
//   power cut puts the first block changed since then back to it while the
//   blocks changed after it keep their new bytes;
// - count reads, programs and erases per erase block (the wear figures).
//
// Blocks are numbered from the inner region's base in inner erase blocks;
// a call is counted against the block of its first byte.
//
// Ownership: the creator owns the wrapper and frees it after every user of
// its descriptor is gone; the inner descriptor is copied at creation and
// its user data must outlive the wrapper. All calls are thread-safe (one
// lock, also held around the inner hook).
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "storage/fsflash.h"

struct vflash_fault;

enum class vflash_bad : uint8_t {
  none,           // a good block
  loud,           // erase and program fail with -24 and change nothing
  silent,         // erase and program report success and change nothing
  program_error,  // program fails with -24 and changes nothing; erase works
  erase_error,    // erase fails with -24 and changes nothing; program works
  read_error,     // read fails with -24; program and erase work
  program_noop,   // program reports success and changes nothing; erase works
  erase_noop,     // erase reports success and changes nothing; program works
};

struct vflash_fault_counts {
  uint64_t reads;
  uint64_t programs;
  uint64_t erases;
};

// Wraps inner (copied). 0, -57 (no inner hooks or geometry), -19.
verr_t vflash_fault_create(const vflash_driver* inner, vflash_fault** out);
void vflash_fault_free(vflash_fault* f);

// The wrapper's descriptor: the inner one with every hook routed through
// the wrapper. The caller may change the mode fields before mounting.
void vflash_fault_describe(vflash_fault* f, vflash_driver* out);

// Arms a power cut after the nth program or erase call from now (n >= 1).
// torn: when that call is a program, only its first half lands.
void vflash_fault_cut_after(vflash_fault* f, uint64_t n, bool torn);
// True once an armed cut has happened.
bool vflash_fault_power_lost(const vflash_fault* f);
// Power back: disarms the cut and lets calls through again.
void vflash_fault_restore(vflash_fault* f);

// Holds writes back until a sync (on), or lets them through at once (off,
// the default). Turning it either way forgets what was held.
void vflash_fault_hold_writes(vflash_fault* f, bool on);
// The device's sync: every write so far is kept whatever happens later.
void vflash_fault_sync(vflash_fault* f);
// Syncs since creation.
uint64_t vflash_fault_syncs(const vflash_fault* f);

// Marks erase block b bad in the given way (none makes it good again).
void vflash_fault_set_bad(vflash_fault* f, uint64_t b, vflash_bad mode);

// Counters of erase block b since creation or the last reset.
vflash_fault_counts vflash_fault_block(const vflash_fault* f, uint64_t b);
// Program plus erase calls since creation or the last reset.
uint64_t vflash_fault_writes(const vflash_fault* f);
void vflash_fault_reset_counts(vflash_fault* f);
// Erase blocks covered by the counters.
uint64_t vflash_fault_blocks(const vflash_fault* f);
