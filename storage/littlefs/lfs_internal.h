// Internal interface between the littlefs engine's files. Nothing here is
// public: lfs.h is the API. Every function takes the mount (lfs_t) and runs
// under the caller's lock; buffers are the mount's caches.
#pragma once
#include <cstring>

#include "storage/littlefs/lfs.h"

namespace lfsi {

constexpr lfs_block_t NUL = 0xffffffff;
constexpr lfs_block_t INLINE_BLOCK = 0xfffffffe;  // file cache holds inline data
constexpr int ERR_RETRY = -1000;                  // a pair split: look the entry up again
constexpr uint16_t ID_NONE = 0x3ff;
constexpr lfs_block_t SUPER_PAIR[2] = {0, 1};
// Type of a bare lfs_mlist that a change links in to follow one entry (or
// an insert place) through its commits. It is neither a file nor a
// directory handle: nothing may read past the lfs_mlist.
constexpr uint8_t MLIST_ENTRY = 0;

// Tag types (11 bits): abstract type in the top three.
enum : uint32_t {
  T_NAME = 0x000, T_REG = 0x001, T_DIR = 0x002, T_SUPERBLOCK = 0x0ff,
  T_STRUCT = 0x200, T_DIRSTRUCT = 0x200, T_INLINE = 0x201, T_CTZ = 0x202,
  T_USERATTR = 0x300, T_SPLICE = 0x400, T_CREATE = 0x401, T_DELETE = 0x4ff,
  T_CRC = 0x500, T_FCRC = 0x5ff, T_TAIL = 0x600, T_SOFTTAIL = 0x600, T_HARDTAIL = 0x601,
  T_GSTATE = 0x700, T_MOVESTATE = 0x7ff,
};

// File state bits kept above the open flags.
enum : uint32_t {
  F_DIRTY = 0x010000,    // structure differs from the directory entry
  F_WRITING = 0x020000,  // a new block chain is being written
  F_READING = 0x040000,  // block/off locate pos for reading
  F_ERRED = 0x080000,    // a write failed; the file refuses syncs
  F_INLINE = 0x100000,   // data lives in the entry (and the file cache)
};

constexpr uint32_t mktag(uint32_t type, uint32_t id, uint32_t size) {
  return (type << 20) | (id << 10) | size;
}
constexpr bool tag_valid(uint32_t t) { return !(t & 0x80000000u); }
constexpr uint32_t tag_type1(uint32_t t) { return (t >> 20) & 0x700; }
constexpr uint32_t tag_type3(uint32_t t) { return (t >> 20) & 0x7ff; }
constexpr uint32_t tag_chunk(uint32_t t) { return (t >> 20) & 0xff; }
constexpr uint16_t tag_id(uint32_t t) { return (t >> 10) & 0x3ff; }
constexpr uint32_t tag_size(uint32_t t) { return t & 0x3ff; }
constexpr bool tag_isdelete(uint32_t t) { return (t & 0x3ff) == 0x3ff; }
constexpr uint32_t tag_dsize(uint32_t t) { return 4 + (tag_isdelete(t) ? 0 : tag_size(t)); }
constexpr bool tag_iscrc(uint32_t t) { return (tag_type3(t) & 0x780) == T_CRC; }
constexpr int tag_splice(uint32_t t) { return static_cast<int8_t>(tag_chunk(t)); }

// Geometry sizes are nearly always powers of two: a mask then, no division.
inline uint32_t mod(uint32_t a, uint32_t b) { return (b & (b - 1)) == 0 ? a & (b - 1) : a % b; }
inline uint32_t align_down(uint32_t a, uint32_t b) { return a - mod(a, b); }
inline uint32_t align_up(uint32_t a, uint32_t b) { return align_down(a + b - 1, b); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline bool pair_isnull(const lfs_block_t p[2]) { return p[0] == NUL || p[1] == NUL; }
// Two pointers that share a block name the same pair (one may be stale).
inline bool pair_overlap(const lfs_block_t a[2], const lfs_block_t b[2]) {
  return a[0] == b[0] || a[0] == b[1] || a[1] == b[0] || a[1] == b[1];
}
// Same two blocks, in either order.
inline bool pair_same(const lfs_block_t a[2], const lfs_block_t b[2]) {
  return (a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]);
}
inline bool pair_is_super(const lfs_block_t p[2]) {
  const lfs_block_t s[2] = {0, 1};
  return pair_same(p, s);
}

// ---- CRC and block device (lfs_bd.cpp) ----
uint32_t crc32(uint32_t crc, const void* data, size_t size);
void cache_drop(lfs_cache* c);
void cache_zero(const lfs_t* lfs, lfs_cache* c);
// Reads through the program cache pc (may be null) and the read cache rc.
int bd_read(lfs_t* lfs, const lfs_cache* pc, lfs_cache* rc, lfs_block_t block, lfs_off_t off,
            void* buffer, lfs_size_t size);
inline int bd_read(lfs_t* lfs, lfs_block_t block, lfs_off_t off, void* buffer, lfs_size_t size) {
  return bd_read(lfs, &lfs->pcache, &lfs->rcache, block, off, buffer, size);
}
// Programs through pc; the bytes must follow on from what pc holds or start a
// new run. Full runs are written and read back: a mismatch is LFS_ERR_CORRUPT.
int bd_prog(lfs_t* lfs, lfs_cache* pc, lfs_block_t block, lfs_off_t off, const void* buffer,
            lfs_size_t size);
int bd_flush(lfs_t* lfs, lfs_cache* pc);
int bd_sync(lfs_t* lfs, lfs_cache* pc);
int bd_erase(lfs_t* lfs, lfs_block_t block);
int bd_crc(lfs_t* lfs, lfs_block_t block, lfs_off_t off, lfs_size_t size, uint32_t* crc);
// <0 error, 0 equal, 1 disk sorts before data, 2 disk sorts after data.
int bd_cmp(lfs_t* lfs, lfs_block_t block, lfs_off_t off, const void* data, lfs_size_t size);

// ---- block allocation (lfs_alloc.cpp) ----
void alloc_ckpoint(lfs_t* lfs);
void alloc_drop(lfs_t* lfs);
// Moves an exhausted window on and marks it, so that the next allocations
// need no scan; nothing when blocks are left in it.
int alloc_prefill(lfs_t* lfs);
int alloc(lfs_t* lfs, lfs_block_t* block);
// Calls cb for every block in use (metadata, file data, open files).
int fs_traverse(lfs_t* lfs, int (*cb)(void* ctx, lfs_block_t block), void* ctx);

// ---- metadata pairs (lfs_dir.cpp) ----
struct NameFind {
  const char* name;
  lfs_size_t len;
  int match;       // out: id of the equal name, or -1
  uint16_t insert; // out: where the name would be inserted
};
// One entry of a commit: data from buffer, or (buffer null) from disk.
// With from set: every user attribute of from_id in from, as the tag's id.
struct Attr {
  uint32_t tag;
  const void* buffer;
  lfs_block_t dblock = NUL;
  lfs_off_t doff = 0;
  const lfs_mdir* from = nullptr;
  uint16_t from_id = 0;
};
int dir_fetch(lfs_t* lfs, lfs_mdir* dir, const lfs_block_t pair[2], NameFind* find = nullptr);
// Newest tag matching want under mask for an id, its data (from goff) in
// buffer; returns the tag, LFS_ERR_NOENT, or an error. Optionally the data's
// disk offset.
int32_t dir_get(lfs_t* lfs, const lfs_mdir* dir, uint32_t mask, uint32_t want, lfs_off_t goff,
                void* buffer, lfs_size_t size, lfs_off_t* doff = nullptr);
int dir_getgstate(lfs_t* lfs, const lfs_mdir* dir, lfs_gstate* g);
// Commits attrs to dir (append, else compact; relocating, splitting and
// dropping as needed). ERR_RETRY when the pair was split instead.
int dir_commit(lfs_t* lfs, lfs_mdir* dir, const Attr* attrs, int n);
// Allocates a fresh pair (not yet written).
int dir_alloc(lfs_t* lfs, lfs_mdir* dir);
// Writes the pending global state with an otherwise empty commit to the root.
int commit_gstate(lfs_t* lfs);
// Drops tail from the list by pointing dir past it.
int dir_drop(lfs_t* lfs, lfs_mdir* dir, const lfs_mdir* tail);
// The pair whose tail names pair, or NOENT.
int fs_pred(lfs_t* lfs, const lfs_block_t pair[2], lfs_mdir* pred);
// The pair holding the directory entry that points at pair: id in *id, or NOENT.
int fs_parent(lfs_t* lfs, const lfs_block_t pair[2], lfs_mdir* parent, uint16_t* id,
              lfs_block_t found[2]);

// ---- global state (lfs_fs.cpp) ----
inline bool gstate_hasmove(const lfs_gstate* g) { return tag_type1(g->tag) != 0; }
inline bool gstate_hasmovehere(const lfs_gstate* g, const lfs_block_t pair[2]) {
  return gstate_hasmove(g) && pair_overlap(g->pair, pair);
}
inline uint32_t gstate_orphans(const lfs_gstate* g) { return tag_size(g->tag) & 0x1ff; }
void gstate_add_orphans(lfs_t* lfs, int n);
void gstate_setmove(lfs_t* lfs, uint16_t id, const lfs_block_t pair[2]);
inline bool gstate_iszero(const lfs_gstate* g) {
  return g->tag == 0 && g->pair[0] == 0 && g->pair[1] == 0;
}
inline void gstate_xor(lfs_gstate* a, const lfs_gstate* b) {
  a->tag ^= b->tag; a->pair[0] ^= b->pair[0]; a->pair[1] ^= b->pair[1];
}

// ---- CTZ skip-lists (lfs_ctz.cpp) ----
// Index of the block holding byte *off of a file; *off becomes the offset in it.
lfs_block_t ctz_index(const lfs_t* lfs, lfs_off_t* off);
// Reads go through the program cache pc (may be null) and the mount's read cache.
int ctz_find(lfs_t* lfs, const lfs_cache* pc, lfs_block_t head, lfs_size_t size, lfs_size_t pos,
             lfs_block_t* block, lfs_off_t* off);
// ctz_find starting from the lowest block of path at or above the target
// (from the last block when path holds another list or nothing usable);
// path keeps the blocks this search passed.
int ctz_find_from(lfs_t* lfs, lfs_ctzpath* path, lfs_block_t head, lfs_size_t size,
                  lfs_size_t pos, lfs_block_t* block, lfs_off_t* off);
inline void ctz_path_drop(lfs_ctzpath* path) {
  path->depth = 0;
  path->next_pos = 0xffffffff;
}
// Starts a new block after (head, size), written through pc: copies a partly
// filled last block, or appends with skip pointers. The new block and the
// offset where data goes next.
int ctz_extend(lfs_t* lfs, lfs_cache* pc, lfs_block_t head, lfs_size_t size, lfs_block_t* block,
               lfs_off_t* off);
int ctz_traverse(lfs_t* lfs, const lfs_cache* pc, lfs_block_t head, lfs_size_t size,
                 int (*cb)(void* ctx, lfs_block_t block), void* ctx);

// ---- superblock and whole-volume upkeep (lfs_volume.cpp) ----
// The superblock entry's inline struct: current version, geometry, limits.
void superblock_data(const lfs_t* lfs, uint8_t out[24]);
// Writes that struct into every pair of the superblock chain holding the
// entry (one commit each).
int superblock_commit(lfs_t* lfs);

// Holds the configuration's lock for one public call.
class Locked {
 public:
  explicit Locked(const lfs_config* c) : cfg_(c) {
    if (cfg_ && cfg_->lock) cfg_->lock(cfg_);
  }
  ~Locked() {
    if (cfg_ && cfg_->unlock) cfg_->unlock(cfg_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  const lfs_config* cfg_;
};

// ---- open files ----
int file_flush(lfs_t* lfs, lfs_file_t* file);
int fs_forceconsistency(lfs_t* lfs);

}  // namespace lfsi

// ---- paths, files and the open list (lfs_fs.cpp, lfs_file.cpp) ----
namespace lfs_impl {

struct Lookup {
  lfs_mdir m;        // pair holding the entry, or the last pair of the parent
  uint16_t id;       // entry id (ID_NONE: the root), or where to insert
  uint8_t type;      // LFS_TYPE_REG or LFS_TYPE_DIR when found
  const char* name;  // when not found and the parent exists: the last name
  lfs_size_t nlen;
  const lfs_block_t* avoid = nullptr;  // in: a directory the path may not pass through
};
// 0 found; LFS_ERR_NOENT with the insert place (name set when only the last
// component is missing); NOTDIR; CORRUPT; INVAL when the path passes through
// the directory avoid.
int path_find(lfs_t* lfs, const char* path, Lookup* out);
void mlist_add(lfs_t* lfs, lfs_mlist* item);
void mlist_remove(lfs_t* lfs, lfs_mlist* item);

int file_open(lfs_t* lfs, lfs_file_t* f, const char* path, int flags, const lfs_file_config* fcfg);
int file_close(lfs_t* lfs, lfs_file_t* f);
int file_sync(lfs_t* lfs, lfs_file_t* f);
lfs_ssize_t file_read(lfs_t* lfs, lfs_file_t* f, void* buffer, lfs_size_t size);
lfs_ssize_t file_write(lfs_t* lfs, lfs_file_t* f, const void* buffer, lfs_size_t size);
lfs_soff_t file_seek(lfs_t* lfs, lfs_file_t* f, lfs_soff_t off, int whence);
int file_truncate(lfs_t* lfs, lfs_file_t* f, lfs_off_t size);

}  // namespace lfs_impl
