// Block-device layer of the littlefs engine: CRC-32 and the caches.
//
// The read cache holds one cache_size line of one block. A program cache
// collects a run of sequential bytes of one block and writes it, padded with
// 0xff to the program unit, when the run fills the cache or is flushed; each
// write is read back and compared, so a block that does not keep its bytes
// (or cannot be read back) shows as LFS_ERR_CORRUPT to the caller, which
// writes elsewhere (on a device whose programs are exact the written run
// goes into the read cache instead). Reads look
// at the program cache first, so bytes not yet written are seen.
#include <algorithm>
#include <array>

#include "storage/littlefs/lfs_internal.h"

namespace lfsi {

namespace {

// Tables of the reflected polynomial 0x04c11db7 (0xedb88320), eight bytes
// at a time: kCrcTable[k][b] is the CRC of byte b followed by k zero bytes.
constexpr auto kCrcTable = [] {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (size_t k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}();

}  // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t size) {
  // No final inversion: the format chains CRCs from 0xffffffff.
  const auto* p = static_cast<const uint8_t*>(data);
  const auto& t = kCrcTable;
  for (; size >= 8; p += 8, size -= 8) {
    const uint32_t lo = crc ^ get_le32(p);
    const uint32_t hi = get_le32(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  for (; size > 0; p++, size--) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xff];
  return crc;
}

void cache_drop(lfs_cache* c) { c->block = NUL; }

void cache_zero(const lfs_t* lfs, lfs_cache* c) {
  std::memset(c->buffer, 0xff, lfs->cfg->cache_size);
  c->block = NUL;
  c->off = 0;
  c->size = 0;
}

int bd_read(lfs_t* lfs, const lfs_cache* pc, lfs_cache* rc, lfs_block_t block, lfs_off_t off,
            void* buffer, lfs_size_t size) {
  const lfs_config* cfg = lfs->cfg;
  auto* out = static_cast<uint8_t*>(buffer);
  if (block >= lfs->block_count || off > cfg->block_size || size > cfg->block_size - off) {
    return LFS_ERR_CORRUPT;
  }
  while (size > 0) {
    lfs_size_t avail = size;
    if (pc && pc->block == block && off < pc->off + pc->size) {
      if (off >= pc->off) {
        lfs_size_t n = std::min(avail, pc->off + pc->size - off);
        std::memcpy(out, pc->buffer + (off - pc->off), n);
        out += n; off += n; size -= n;
        continue;
      }
      avail = std::min(avail, pc->off - off);
    }
    if (rc->block == block && off >= rc->off && off < rc->off + rc->size) {
      lfs_size_t n = std::min(avail, rc->off + rc->size - off);
      std::memcpy(out, rc->buffer + (off - rc->off), n);
      out += n; off += n; size -= n;
      continue;
    }
    if (off % cfg->read_size == 0 && avail >= cfg->cache_size) {
      // Straight into the caller's buffer, up to a cache line boundary so
      // that a fill for the rest does not read these bytes again.
      lfs_size_t n = align_down(off + avail, cfg->cache_size) - off;
      int err = cfg->read(cfg, block, off, out, n);
      if (err) return err;
      out += n; off += n; size -= n;
      continue;
    }
    rc->block = block;
    rc->off = align_down(off, cfg->cache_size);
    rc->size = std::min(cfg->cache_size, cfg->block_size - rc->off);
    int err = cfg->read(cfg, block, rc->off, rc->buffer, rc->size);
    if (err) {
      cache_drop(rc);
      return err;
    }
  }
  return 0;
}

int bd_flush(lfs_t* lfs, lfs_cache* pc) {
  const lfs_config* cfg = lfs->cfg;
  if (pc->block == NUL || pc->block == INLINE_BLOCK) return 0;
  lfs_size_t n = std::min(align_up(pc->size, cfg->prog_size), cfg->block_size - pc->off);
  int err = cfg->prog(cfg, pc->block, pc->off, pc->buffer, n);
  if (err) return err;
  lfs_cache* rc = &lfs->rcache;
  if (cfg->prog_exact) {
    // The device holds what was written: the read cache takes it from here.
    if (pc->off % cfg->read_size == 0 && n <= cfg->cache_size) {
      rc->block = pc->block;
      rc->off = pc->off;
      rc->size = n;
      std::memcpy(rc->buffer, pc->buffer, n);
    } else if (rc->block == pc->block) {
      cache_drop(rc);
    }
    cache_zero(lfs, pc);
    return 0;
  }
  // Read the run back into the read cache and compare.
  lfs_off_t roff = align_down(pc->off, cfg->read_size);
  lfs_off_t rend = std::min(align_up(pc->off + n, cfg->read_size), cfg->block_size);
  if (rend - roff <= cfg->cache_size) {
    rc->block = pc->block;
    rc->off = roff;
    rc->size = rend - roff;
    err = cfg->read(cfg, pc->block, roff, rc->buffer, rc->size);
    if (err) {
      // A block that cannot give back what was just written to it is as
      // bad as one that kept other bytes.
      cache_drop(rc);
      return LFS_ERR_CORRUPT;
    }
    if (std::memcmp(rc->buffer + (pc->off - roff), pc->buffer, pc->size) != 0) {
      cache_drop(rc);
      return LFS_ERR_CORRUPT;
    }
  } else if (rc->block == pc->block) {
    cache_drop(rc);
  }
  cache_zero(lfs, pc);
  return 0;
}

int bd_prog(lfs_t* lfs, lfs_cache* pc, lfs_block_t block, lfs_off_t off, const void* buffer,
            lfs_size_t size) {
  const lfs_config* cfg = lfs->cfg;
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (block >= lfs->block_count || off > cfg->block_size || size > cfg->block_size - off) {
    return LFS_ERR_CORRUPT;
  }
  while (size > 0) {
    if (pc->block == block && off >= pc->off && off < pc->off + cfg->cache_size) {
      lfs_size_t n = std::min(size, pc->off + cfg->cache_size - off);
      std::memcpy(pc->buffer + (off - pc->off), in, n);
      pc->size = std::max(pc->size, off + n - pc->off);
      in += n; off += n; size -= n;
      if (pc->size == cfg->cache_size || pc->off + pc->size == cfg->block_size) {
        int err = bd_flush(lfs, pc);
        if (err) return err;
      }
      continue;
    }
    int err = bd_flush(lfs, pc);
    if (err) return err;
    pc->block = block;
    pc->off = align_down(off, cfg->prog_size);
    pc->size = 0;
  }
  return 0;
}

int bd_sync(lfs_t* lfs, lfs_cache* pc) {
  int err = bd_flush(lfs, pc);
  if (err) return err;
  return lfs->cfg->sync ? lfs->cfg->sync(lfs->cfg) : 0;
}

int bd_erase(lfs_t* lfs, lfs_block_t block) {
  if (block >= lfs->block_count) return LFS_ERR_CORRUPT;
  if (lfs->rcache.block == block) cache_drop(&lfs->rcache);
  if (lfs->pcache.block == block) cache_zero(lfs, &lfs->pcache);
  return lfs->cfg->erase ? lfs->cfg->erase(lfs->cfg, block) : 0;
}

int bd_crc(lfs_t* lfs, lfs_block_t block, lfs_off_t off, lfs_size_t size, uint32_t* crc) {
  uint8_t buf[128];
  while (size > 0) {
    lfs_size_t n = std::min<lfs_size_t>(size, sizeof buf);
    int err = bd_read(lfs, block, off, buf, n);
    if (err) return err;
    *crc = crc32(*crc, buf, n);
    off += n;
    size -= n;
  }
  return 0;
}

int bd_cmp(lfs_t* lfs, lfs_block_t block, lfs_off_t off, const void* data, lfs_size_t size) {
  const auto* d = static_cast<const uint8_t*>(data);
  uint8_t buf[32];
  while (size > 0) {
    lfs_size_t n = std::min<lfs_size_t>(size, sizeof buf);
    int err = bd_read(lfs, block, off, buf, n);
    if (err) return err;
    int r = std::memcmp(buf, d, n);
    if (r != 0) return r < 0 ? 1 : 2;
    off += n;
    d += n;
    size -= n;
  }
  return 0;
}

}  // namespace lfsi
