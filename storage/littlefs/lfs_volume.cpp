// Whole-volume upkeep of the littlefs engine: the superblock entry's
// rewrite (a newer minor version, a grown block count), the walk over every
// block in use, and lfs_fs_gc's compaction and allocation-window marking.
// Every walk along the pair list is bounded by the block count.
#include "storage/littlefs/lfs_internal.h"

namespace lfsi {

void superblock_data(const lfs_t* lfs, uint8_t out[24]) {
  put_le32(out, LFS_DISK_VERSION);
  put_le32(out + 4, lfs->cfg->block_size);
  put_le32(out + 8, lfs->block_count);
  put_le32(out + 12, lfs->name_max);
  put_le32(out + 16, lfs->file_max);
  put_le32(out + 20, lfs->attr_max);
}

namespace {

// Whether the pair holds the superblock entry.
int has_superblock(lfs_t* lfs, const lfs_mdir* dir) {
  uint8_t magic[8];
  const int32_t tag =
      dir_get(lfs, dir, mktag(0x7ff, 0x3ff, 0), mktag(T_SUPERBLOCK, 0, 0), 0, magic, sizeof magic);
  if (tag == LFS_ERR_NOENT) return 0;
  if (tag < 0) return tag;
  return tag_size(uint32_t(tag)) == 8 && std::memcmp(magic, "littlefs", 8) == 0;
}

// Calls step(dir) for each pair from the superblock pair on; step returns
// 0 to go on to dir's tail, 1 to stop, ERR_RETRY to fetch the pair again.
template <class F>
int walk_pairs(lfs_t* lfs, F&& step) {
  lfs_block_t cur[2] = {SUPER_PAIR[0], SUPER_PAIR[1]};
  int retries = 0;
  for (lfs_size_t i = 0; i <= lfs->block_count; i++) {
    if (pair_isnull(cur)) return 0;
    lfs_mdir dir;
    int err = dir_fetch(lfs, &dir, cur);
    if (err) return err;
    err = step(&dir);
    if (err == ERR_RETRY) {
      if (++retries > 16) return LFS_ERR_NOSPC;
      continue;
    }
    if (err < 0) return err;
    if (err == 1) return 0;
    cur[0] = dir.tail[0];
    cur[1] = dir.tail[1];
  }
  return LFS_ERR_CORRUPT;
}

}  // namespace

int superblock_commit(lfs_t* lfs) {
  uint8_t sb[24];
  superblock_data(lfs, sb);
  return walk_pairs(lfs, [&](lfs_mdir* dir) -> int {
    const int held = has_superblock(lfs, dir);
    if (held <= 0) return held < 0 ? held : 1;  // the chain's entries come first
    Attr a{mktag(T_INLINE, 0, sizeof sb), sb};
    return dir_commit(lfs, dir, &a, 1);
  });
}

}  // namespace lfsi

using namespace lfsi;

namespace {

int do_gc(lfs_t* lfs) {
  int err = fs_forceconsistency(lfs);
  if (err) return err;
  const lfs_size_t bs = lfs->cfg->block_size;
  const lfs_size_t thresh = lfs->cfg->compact_thresh ? lfs->cfg->compact_thresh : bs - bs / 8;
  if (thresh < bs) {
    err = walk_pairs(lfs, [&](lfs_mdir* dir) -> int {
      if (dir->off <= thresh) return 0;
      dir->erased = false;  // the commit compacts
      return dir_commit(lfs, dir, nullptr, 0);
    });
    if (err) return err;
  }
  return alloc_prefill(lfs);
}

int do_grow(lfs_t* lfs, lfs_size_t block_count) {
  if (block_count < lfs->block_count) return LFS_ERR_INVAL;
  if (lfs->cfg->block_count && block_count > lfs->cfg->block_count) return LFS_ERR_INVAL;
  if (block_count == lfs->block_count) return 0;
  int err = fs_forceconsistency(lfs);
  if (err) return err;
  const lfs_size_t old = lfs->block_count;
  lfs->block_count = block_count;
  err = superblock_commit(lfs);
  if (err) lfs->block_count = old;
  alloc_drop(lfs);
  return err;
}

}  // namespace

int lfs_fs_traverse(lfs_t* lfs, int (*cb)(void* data, lfs_block_t block), void* data) {
  Locked l(lfs->cfg);
  return fs_traverse(lfs, cb, data);
}

int lfs_fs_gc(lfs_t* lfs) {
  Locked l(lfs->cfg);
  return do_gc(lfs);
}

int lfs_fs_grow(lfs_t* lfs, lfs_size_t block_count) {
  Locked l(lfs->cfg);
  return do_grow(lfs, block_count);
}
