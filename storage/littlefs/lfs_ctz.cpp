// CTZ skip-lists of the littlefs engine: file data in a chain of blocks
// stored in reverse. Block n (n > 0) starts with ctz(n) + 1 pointers, pointer
// k naming block n - 2^k; the rest of each block is data. Walks are bounded
// by the block index, which only falls.
#include <algorithm>
#include <bit>
#include <iterator>

#include "storage/littlefs/lfs_internal.h"

namespace lfsi {

namespace {

// Set bits of v. std::popcount becomes a library call on the baseline
// x86-64 target (no popcnt instruction), and this is on every block step.
uint32_t bit_count(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0fu;
  return (v * 0x01010101u) >> 24;
}

}  // namespace

lfs_block_t ctz_index(const lfs_t* lfs, lfs_off_t* off) {
  const lfs_off_t size = *off;
  const lfs_off_t b = lfs->cfg->block_size - 2 * 4;
  lfs_off_t i = size / b;
  if (i == 0) return 0;
  i = (size - 4 * (bit_count(i - 1) + 2)) / b;
  *off = size - b * i - 4 * bit_count(i);
  return i;
}

namespace {

// The longest skip from index current that does not pass target.
uint32_t hop_skip(lfs_block_t current, lfs_block_t target) {
  return std::min<uint32_t>(uint32_t(std::countr_zero(current)),
                            31 - uint32_t(std::countl_zero(current - target)));
}

// Pointer k of block, read through pc (may be null) and the read cache.
int read_pointer(lfs_t* lfs, const lfs_cache* pc, lfs_block_t block, uint32_t k, lfs_block_t* out) {
  uint8_t b[4];
  int err = bd_read(lfs, pc, &lfs->rcache, block, 4 * k, b, 4);
  if (err) return err;
  *out = get_le32(b);
  return *out < lfs->block_count ? 0 : LFS_ERR_CORRUPT;
}

// One step down from the path's lowest entry towards target, pushing the
// block reached (the highest entry goes when the path is full).
int path_step(lfs_t* lfs, lfs_ctzpath* path, lfs_block_t target) {
  const int top = path->depth - 1;
  const lfs_block_t current = path->index[top];
  const uint32_t skip = hop_skip(current, target);
  lfs_block_t* kept = path->ptr[top];
  lfs_block_t next;
  if (skip < LFS_CTZ_KEPT && kept[skip] != NUL) {
    next = kept[skip];
  } else {
    if (kept[0] == NUL) {
      // The first pointers in one read; a later pointer then comes from the
      // same cache line.
      const uint32_t n = std::min<uint32_t>(uint32_t(std::countr_zero(current)) + 1, LFS_CTZ_KEPT);
      uint8_t b[4 * LFS_CTZ_KEPT];
      int err = bd_read(lfs, nullptr, &lfs->rcache, path->block[top], 0, b, 4 * n);
      if (err) return err;
      for (uint32_t k = 0; k < n; k++) kept[k] = get_le32(b + 4 * k);
    }
    if (skip < LFS_CTZ_KEPT) {
      next = kept[skip];
    } else {
      int err = read_pointer(lfs, nullptr, path->block[top], skip, &next);
      if (err) return err;
    }
  }
  if (next >= lfs->block_count) return LFS_ERR_CORRUPT;
  if (path->depth == LFS_CTZ_PATH) {
    std::memmove(path->index, path->index + 1, (LFS_CTZ_PATH - 1) * sizeof *path->index);
    std::memmove(path->block, path->block + 1, (LFS_CTZ_PATH - 1) * sizeof *path->block);
    std::memmove(path->ptr, path->ptr + 1, (LFS_CTZ_PATH - 1) * sizeof *path->ptr);
    path->depth--;
  }
  path->index[path->depth] = current - (lfs_block_t(1) << skip);
  path->block[path->depth] = next;
  std::fill(std::begin(path->ptr[path->depth]), std::end(path->ptr[path->depth]), NUL);
  path->depth++;
  return 0;
}

}  // namespace

int ctz_find(lfs_t* lfs, const lfs_cache* pc, lfs_block_t head, lfs_size_t size, lfs_size_t pos,
             lfs_block_t* block, lfs_off_t* off) {
  if (size == 0) {
    *block = NUL;
    *off = 0;
    return 0;
  }
  lfs_off_t last = size - 1;
  lfs_block_t current = ctz_index(lfs, &last);
  lfs_off_t toff = pos;
  const lfs_block_t target = ctz_index(lfs, &toff);
  while (current > target) {
    const uint32_t skip = hop_skip(current, target);
    int err = read_pointer(lfs, pc, head, skip, &head);
    if (err) return err;
    current -= lfs_block_t(1) << skip;
  }
  *block = head;
  *off = toff;
  return 0;
}

int ctz_find_from(lfs_t* lfs, lfs_ctzpath* path, lfs_block_t head, lfs_size_t size,
                  lfs_size_t pos, lfs_block_t* block, lfs_off_t* off) {
  if (size == 0) {
    *block = NUL;
    *off = 0;
    return 0;
  }
  if (path->head != head || path->size != size) ctz_path_drop(path);
  lfs_off_t toff = pos;
  lfs_block_t target;
  if (pos == path->next_pos && pos < size) {
    // Reading on into the next block: its data starts after its pointers.
    target = path->next_index;
    toff = 4 * (uint32_t(std::countr_zero(target)) + 1);
  } else {
    target = ctz_index(lfs, &toff);
  }
  while (path->depth > 0 && path->index[path->depth - 1] < target) path->depth--;
  if (path->depth == 0) {
    lfs_off_t last = size - 1;
    path->head = head;
    path->size = size;
    path->index[0] = ctz_index(lfs, &last);
    path->block[0] = head;
    std::fill(std::begin(path->ptr[0]), std::end(path->ptr[0]), NUL);
    path->depth = 1;
    if (path->index[0] < target) {
      ctz_path_drop(path);
      return LFS_ERR_INVAL;
    }
  }
  // Bounded: every step lowers the lowest index.
  while (path->index[path->depth - 1] > target) {
    int err = path_step(lfs, path, target);
    if (err) {
      ctz_path_drop(path);
      return err;
    }
  }
  path->next_index = target + 1;
  path->next_pos = pos - toff + lfs->cfg->block_size;
  *block = path->block[path->depth - 1];
  *off = toff;
  return 0;
}

namespace {

int extend_into(lfs_t* lfs, lfs_cache* pc, lfs_block_t nblock, lfs_block_t head, lfs_size_t size,
                lfs_off_t* off) {
  int err = bd_erase(lfs, nblock);
  if (err) return err;
  if (size == 0) {
    *off = 0;
    return 0;
  }
  lfs_off_t noff = size - 1;
  lfs_block_t index = ctz_index(lfs, &noff);
  noff += 1;
  if (noff != lfs->cfg->block_size) {
    // Copy the partly filled last block, pointers included.
    uint8_t buf[32];
    for (lfs_off_t i = 0; i < noff;) {
      lfs_size_t n = std::min<lfs_size_t>(noff - i, sizeof buf);
      err = bd_read(lfs, pc, &lfs->rcache, head, i, buf, n);
      if (err) return err;
      err = bd_prog(lfs, pc, nblock, i, buf, n);
      if (err) return err;
      i += n;
    }
    *off = noff;
    return 0;
  }
  index += 1;
  const uint32_t skips = uint32_t(std::countr_zero(index)) + 1;
  lfs_block_t nhead = head;
  for (uint32_t i = 0; i < skips; i++) {
    uint8_t b[4];
    put_le32(b, nhead);
    err = bd_prog(lfs, pc, nblock, 4 * i, b, 4);
    if (err) return err;
    if (i != skips - 1) {
      err = bd_read(lfs, pc, &lfs->rcache, nhead, 4 * i, b, 4);
      if (err) return err;
      nhead = get_le32(b);
      if (nhead >= lfs->block_count) return LFS_ERR_CORRUPT;
    }
  }
  *off = 4 * skips;
  return 0;
}

}  // namespace

int ctz_extend(lfs_t* lfs, lfs_cache* pc, lfs_block_t head, lfs_size_t size, lfs_block_t* block,
               lfs_off_t* off) {
  for (lfs_size_t attempt = 0; attempt <= lfs->block_count; attempt++) {
    lfs_block_t nblock;
    int err = alloc(lfs, &nblock);
    if (err) return err;
    err = extend_into(lfs, pc, nblock, head, size, off);
    if (err == LFS_ERR_CORRUPT && nblock != head) {
      cache_zero(lfs, pc);  // bad block: try another
      continue;
    }
    if (err) return err;
    *block = nblock;
    return 0;
  }
  return LFS_ERR_NOSPC;
}

int ctz_traverse(lfs_t* lfs, const lfs_cache* pc, lfs_block_t head, lfs_size_t size,
                 int (*cb)(void* ctx, lfs_block_t block), void* ctx) {
  if (size == 0) return 0;
  lfs_off_t last = size - 1;
  lfs_block_t index = ctz_index(lfs, &last);
  for (;;) {
    if (head >= lfs->block_count) return LFS_ERR_CORRUPT;
    int err = cb(ctx, head);
    if (err) return err;
    if (index == 0) return 0;
    uint8_t b[4];
    err = bd_read(lfs, pc, &lfs->rcache, head, 0, b, 4);
    if (err) return err;
    head = get_le32(b);
    index--;
  }
}

}  // namespace lfsi
