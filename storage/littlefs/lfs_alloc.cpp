// Block allocation of the littlefs engine.
//
// A window of lookahead_size * 8 blocks is marked from a walk of everything
// in use (metadata pairs, file skip-lists, files being written); allocation
// takes unmarked blocks in order and marks them. An exhausted window moves on
// by its size. ckpoint counts the blocks looked at since the last point where
// everything allocated was reachable; once it reaches zero the disk has been
// gone round without a free block: LFS_ERR_NOSPC.
#include <algorithm>

#include "storage/littlefs/lfs_internal.h"

namespace lfsi {

void alloc_ckpoint(lfs_t* lfs) { lfs->lookahead.ckpoint = lfs->block_count; }

void alloc_drop(lfs_t* lfs) {
  lfs->lookahead.size = 0;
  lfs->lookahead.next = 0;
  alloc_ckpoint(lfs);
}

namespace {

int mark(void* ctx, lfs_block_t block) {
  auto* lfs = static_cast<lfs_t*>(ctx);
  lfs_block_t off = (block + lfs->block_count - lfs->lookahead.start) % lfs->block_count;
  if (off < lfs->lookahead.size) lfs->lookahead.buffer[off / 8] |= uint8_t(1u << (off % 8));
  return 0;
}

int fill(lfs_t* lfs) {
  lfs->lookahead.size = std::min<lfs_block_t>(8 * lfs->cfg->lookahead_size, lfs->block_count);
  lfs->lookahead.next = 0;
  std::memset(lfs->lookahead.buffer, 0, lfs->cfg->lookahead_size);
  int err = fs_traverse(lfs, mark, lfs);
  if (err) alloc_drop(lfs);
  return err;
}

int next_window(lfs_t* lfs) {
  lfs->lookahead.start = (lfs->lookahead.start + lfs->lookahead.size) % lfs->block_count;
  return fill(lfs);
}

}  // namespace

int alloc(lfs_t* lfs, lfs_block_t* block) {
  lfs_lookahead& la = lfs->lookahead;
  for (;;) {
    while (la.next < la.size) {
      lfs_block_t i = la.next++;
      if (la.ckpoint == 0) return LFS_ERR_NOSPC;
      la.ckpoint--;
      if (!(la.buffer[i / 8] & (1u << (i % 8)))) {
        la.buffer[i / 8] |= uint8_t(1u << (i % 8));
        *block = (la.start + i) % lfs->block_count;
        return 0;
      }
    }
    if (la.ckpoint == 0) return LFS_ERR_NOSPC;
    int err = next_window(lfs);
    if (err) return err;
  }
}

int alloc_prefill(lfs_t* lfs) {
  const lfs_lookahead& la = lfs->lookahead;
  if (la.next < la.size || la.ckpoint == 0) return 0;
  return next_window(lfs);
}

int fs_traverse(lfs_t* lfs, int (*cb)(void* ctx, lfs_block_t block), void* ctx) {
  lfs_block_t cur[2] = {0, 1};
  lfs_size_t i = 0;
  for (; i <= lfs->block_count / 2 && !pair_isnull(cur); i++) {
    for (lfs_block_t b : cur) {
      int err = cb(ctx, b);
      if (err) return err;
    }
    lfs_mdir dir;
    int err = dir_fetch(lfs, &dir, cur);
    if (err) return err;
    for (uint16_t id = 0; id < dir.count; id++) {
      uint8_t s[8];
      int32_t tag = dir_get(lfs, &dir, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, id, 0), 0, s, 8);
      if (tag == LFS_ERR_NOENT) continue;
      if (tag < 0) return tag;
      if (tag_type3(uint32_t(tag)) != T_CTZ) continue;
      err = ctz_traverse(lfs, nullptr, get_le32(s), get_le32(s + 4), cb, ctx);
      if (err) return err;
    }
    cur[0] = dir.tail[0];
    cur[1] = dir.tail[1];
  }
  if (!pair_isnull(cur)) return LFS_ERR_CORRUPT;
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (m->type != LFS_TYPE_REG) continue;
    auto* f = reinterpret_cast<lfs_file_t*>(m);
    if (f->flags & F_INLINE) continue;
    // A file that has just left inline has no committed skip-list yet
    // (head null): its old bytes are in its entry.
    if ((f->flags & F_DIRTY) && f->ctz.head != NUL) {
      int err = ctz_traverse(lfs, &f->cache, f->ctz.head, f->ctz.size, cb, ctx);
      if (err) return err;
    }
    if (f->flags & F_WRITING) {
      int err = ctz_traverse(lfs, &f->cache, f->block, f->pos, cb, ctx);
      if (err) return err;
    }
  }
  return 0;
}

}  // namespace lfsi
