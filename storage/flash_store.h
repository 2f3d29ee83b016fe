// The flash store behind one "fsflash" mount: the instance record, and the
// functions the type's slots call. Every function below except create,
// destroy and the lock holder expects the store's lock to be held by the
// caller (the slots take it for the whole operation, hooks included).
//
// Record-mode invariants the functions keep:
// - A logical block is mapped to at most one physical block, which is good
//   and not free. Its length is the data length (without nonce and tag).
// - Every physical block that may still carry a copy of logical block k
//   other than k's mapped one (an older version released by a rewrite, the
//   loser of a duplicate found at attach, a block whose verification
//   failed after it was erased) is on k's stale list, and leaves the list
//   only when it has been erased. Releasing k (truncate) erases that list
//   before the mapped block, so an older copy can never come back at the
//   next attach; the next sequence number of k is above every copy on it.
// - top_seq of k is the highest sequence number any copy of k on the device
//   may carry; a new version gets top_seq + 1.
// - The cache holds at most one logical block; a dirty cache is newer than
//   the device.
#pragma once
#include <cstdint>
#include <memory>

#include "core/verr.h"
#include "core/vlist.h"
#include "core/vobj.h"
#include "storage/fsflash.h"

constexpr uint32_t VFLASH_NONE = 0xFFFFFFFFu;

// One physical erase block (record mode).
struct vflash_phys {
  vlist stale;        // link in a logical block's stale list; self-linked when in none
  uint8_t good = 1;   // 0 after a failed verification or an unreadable header
  uint8_t free = 0;   // 1 = may be chosen for a new record
};

// One logical block (record mode).
struct vflash_map {
  uint32_t phys = VFLASH_NONE;  // mapped physical block, or none
  uint32_t length = 0;          // data bytes of the mapped copy
  uint32_t seq = 0;             // sequence number of the mapped copy
  uint32_t top_seq = 0;         // highest sequence any copy on the device may carry
  vlist stale;                  // head of the list of blocks that may hold older copies
};

// The one-block cache (record mode).
struct vflash_cache {
  std::unique_ptr<uint8_t[]> data;  // D bytes
  uint32_t block = VFLASH_NONE;     // cached logical block, or none
  uint32_t length = 0;              // data bytes valid in data
  bool dirty = false;               // newer than the device
};

// Instance data of a mount; made empty by create, filled by attach, freed
// with the mount (a dirty cache block is written back first).
struct vflash_store {
  vhandle lock = nullptr;          // vmutex; held for every operation
  vflash_driver* drv = nullptr;    // the mounter's descriptor; none until attached
  bool record = false;             // record mode
  bool sealed = false;             // records are encrypted (a get_key hook exists)
  bool seal_mismatch = false;      // the scan met records sealed otherwise than this store seals
  uint64_t size = 0;               // the file size
  uint64_t capacity = 0;           // raw: device size; record: L * D
  uint32_t erase_size = 0;         // E, bytes per erase block
  uint32_t blocks = 0;             // P, physical blocks (record mode)
  uint32_t logical = 0;            // L, logical blocks
  uint32_t data_size = 0;          // D, data bytes per logical block
  std::unique_ptr<vflash_phys[]> phys;  // P entries
  std::unique_ptr<vflash_map[]> map;    // L entries
  std::unique_ptr<uint8_t[]> staging;   // E bytes: the record being written
  std::unique_ptr<uint8_t[]> readback;  // E bytes: a record read from the device
  vflash_cache cache;
  vhandle random = nullptr;        // a file on the random device, opened on first use
};

// ---- life cycle (flash_attach.cpp) ---------------------------------------------

// An empty store with its lock. 0, -19, or the lock's code.
verr_t vflash_store_create(vflash_store** out);
// Writes back a dirty cache block (under the lock) and frees everything.
void vflash_store_destroy(vflash_store* s);
// Validates drv and builds the store: -57 bad configuration, -18 already
// attached, -19 out of memory (nothing kept). Record mode scans the device;
// -39 (nothing kept) when its records are sealed and drv has no key hook,
// or when the key does not open them.
verr_t vflash_store_attach(vflash_store* s, vflash_driver* drv);

// Holds the store's lock for a scope (infinite wait).
class vflash_hold {
 public:
  explicit vflash_hold(vflash_store* s);
  ~vflash_hold();
  vflash_hold(const vflash_hold&) = delete;
  vflash_hold& operator=(const vflash_hold&) = delete;
  verr_t rc() const { return rc_; }

 private:
  vhandle lock_;
  verr_t rc_;
};

// ---- device access (flash_device.cpp) --------------------------------------------

// Reads len bytes at offset off of the region. False (error flag 1) when
// the hook fails.
bool vflash_dev_read(vflash_store* s, uint64_t off, void* buf, uint32_t len);
// Writes len bytes at offset off of the region in program units, erasing
// each erase block as the write enters it. Returns the bytes programmed;
// stops at a failed erase (flag 4) or program (flag 2), and before an erase
// block that does not lie wholly inside the region. *erased, when given,
// tells whether the first erase was made.
uint32_t vflash_dev_write(vflash_store* s, uint64_t off, const uint8_t* buf, uint32_t len, bool* erased);
// Erases physical block b. False (flag 4) when the hook fails.
bool vflash_dev_erase(vflash_store* s, uint32_t b);
// len bytes from the random device "/stub/dev/rnd0" (opened on first use);
// false on a short or failed read.
bool vflash_random(vflash_store* s, void* buf, uint32_t len);
// Mixes fresh system entropy into the random device, so that nonces do not
// repeat across processes even where nothing seeded it at start-up.
void vflash_random_seed(vflash_store* s);
// Closes the store's file on the random device.
void vflash_random_close(vflash_store* s);

// ---- records (flash_records.cpp) ----------------------------------------------------

// Rebuilds the maps from the device (attach). A record whose length only a
// sealed record can have (in a store without a key), or only a plain one (in
// a sealed store), sets seal_mismatch; its block is never reused.
void vflash_scan(vflash_store* s);
// After the scan: whether the device's records are sealed as this store
// seals them: no mismatch was met, and in a sealed store some present
// logical block opens with the key (a wrong key opens none).
bool vflash_seal_matches(vflash_store* s);
// Writes a new version of logical block k. False when it could not be
// stored (error flag 2 is then set).
bool vflash_record_write(vflash_store* s, uint32_t k, const uint8_t* data, uint32_t len);
// Reads logical block k into out (D bytes); *len gets its data length (0
// for an unmapped block). False (error flag 1) when the copy cannot be read,
// fails its check or its authentication; out is then zeroed.
bool vflash_record_read(vflash_store* s, uint32_t k, uint8_t* out, uint32_t* len);
// Releases logical block k: erases its older copies, then its mapped block,
// and unmaps it. False (error flag 4) when an erase failed; what was erased
// stays released.
bool vflash_record_release(vflash_store* s, uint32_t k);
// Forgets what the device held in physical block b after it was erased
// from outside (control value "erase block"); and all of it ("erase chip").
void vflash_forget_block(vflash_store* s, uint32_t b);
void vflash_forget_all(vflash_store* s);
// The end of the highest present logical block at or below k (the file
// size a partial truncate leaves), counting the cache.
uint64_t vflash_end_at_or_below(vflash_store* s, uint32_t k);

// ---- file access (flash_access.cpp) -----------------------------------------------------

// Reads up to *len bytes at pos; *len gets the bytes read.
void vflash_read(vflash_store* s, uint64_t pos, uint8_t* buf, uint32_t* len);
// Writes *len bytes at pos; *len gets the bytes written. A zero-length
// write in record mode writes back the cache block.
void vflash_write(vflash_store* s, uint64_t pos, const uint8_t* buf, uint32_t* len);
// Record mode: sets the file size; *size gets the size reached.
void vflash_truncate(vflash_store* s, uint64_t* size);
// Record mode: writes logical block n's data directly as a record.
void vflash_write_block(vflash_store* s, uint32_t n, const uint8_t* buf, uint32_t* len);
// Writes the dirty cache block back. False when that failed.
bool vflash_flush(vflash_store* s);

// ---- control values (flash_control.cpp) -----------------------------------------------

verr_t vflash_getopt(vflash_store* s, uint32_t code, void* buf, uint32_t* len);
verr_t vflash_setopt(vflash_store* s, uint32_t code, const void* buf, uint32_t* len);
