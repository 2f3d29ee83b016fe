// Files of the littlefs engine.
//
// A small file lives inline in its directory entry and, while open, in the
// file's cache. A larger file is a CTZ skip-list. Writing never changes a
// programmed block: it starts a new chain at the block holding the write
// position (copying that block's leading bytes), appends blocks, and on flush
// copies the old file's bytes past the position. The directory entry changes
// only on sync, in one metadata commit, so a power loss leaves the last
// synced contents. The file cache is a read cache while reading and the
// program cache of the block being written while writing.
#include <algorithm>
#include <cstdlib>

#include "storage/littlefs/lfs_internal.h"

using namespace lfsi;

namespace {

lfs_size_t file_size_now(const lfs_file_t* f) {
  return (f->flags & F_WRITING) ? std::max(f->pos, f->ctz.size) : f->ctz.size;
}

bool inline_loaded(const lfs_file_t* f) { return f->cache.block == INLINE_BLOCK; }

// Reads inline bytes [off, off + size) from the cache or the entry.
int inline_read(lfs_t* lfs, lfs_file_t* f, lfs_off_t off, void* buf, lfs_size_t size) {
  if (inline_loaded(f)) {
    std::memcpy(buf, f->cache.buffer + off, size);
    return 0;
  }
  if (f->link.id == ID_NONE) return LFS_ERR_NOENT;
  int32_t tag = dir_get(lfs, &f->link.m, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, f->link.id, 0),
                        off, buf, size);
  return tag < 0 ? tag : 0;
}

// The current block went bad: copy its first f->off bytes to a new block.
int file_relocate(lfs_t* lfs, lfs_file_t* f) {
  for (lfs_size_t attempt = 0; attempt <= lfs->block_count; attempt++) {
    lfs_block_t nb;
    int err = alloc(lfs, &nb);
    if (err) return err;
    err = bd_erase(lfs, nb);
    cache_zero(lfs, &lfs->pcache);
    for (lfs_off_t i = 0; !err && i < f->off;) {
      uint8_t buf[32];
      lfs_size_t n = std::min<lfs_size_t>(f->off - i, sizeof buf);
      if (f->flags & F_INLINE) {
        err = inline_read(lfs, f, i, buf, n);
      } else {
        err = bd_read(lfs, &f->cache, &lfs->rcache, f->block, i, buf, n);
      }
      if (!err) err = bd_prog(lfs, &lfs->pcache, nb, i, buf, n);
      i += n;
    }
    if (err == LFS_ERR_CORRUPT) continue;
    if (err) return err;
    std::memcpy(f->cache.buffer, lfs->pcache.buffer, lfs->cfg->cache_size);
    f->cache.block = lfs->pcache.block;
    f->cache.off = lfs->pcache.off;
    f->cache.size = lfs->pcache.size;
    cache_zero(lfs, &lfs->pcache);
    f->block = nb;
    f->flags &= ~F_INLINE;
    f->flags |= F_WRITING;
    return 0;
  }
  return LFS_ERR_NOSPC;
}

// Writes to the chain being built, extending it block by block.
lfs_ssize_t chain_write(lfs_t* lfs, lfs_file_t* f, const uint8_t* data, lfs_size_t size) {
  lfs_size_t left = size;
  while (left > 0) {
    if (f->off == lfs->cfg->block_size) {
      int err = ctz_extend(lfs, &f->cache, f->block, f->pos, &f->block, &f->off);
      if (err) return err;
    }
    lfs_size_t n = std::min(left, lfs->cfg->block_size - f->off);
    int err = bd_prog(lfs, &f->cache, f->block, f->off, data, n);
    if (err == LFS_ERR_CORRUPT) {
      err = file_relocate(lfs, f);
      if (err) return err;
      continue;
    }
    if (err) return err;
    f->pos += n;
    f->off += n;
    data += n;
    left -= n;
  }
  return lfs_ssize_t(size);
}

// Starts a new chain at pos: the bytes before pos are shared or copied.
int chain_begin(lfs_t* lfs, lfs_file_t* f) {
  cache_zero(lfs, &f->cache);
  f->flags &= ~F_READING;
  lfs_block_t head = NUL;
  lfs_off_t unused;
  if (f->pos > 0) {
    int err = ctz_find(lfs, nullptr, f->ctz.head, f->ctz.size, f->pos - 1, &head, &unused);
    if (err) return err;
  }
  int err = ctz_extend(lfs, &f->cache, head, f->pos, &f->block, &f->off);
  if (err) return err;
  f->flags |= F_WRITING;
  return 0;
}

// Moves an inline file into a first block holding its bytes before pos.
int outline(lfs_t* lfs, lfs_file_t* f) {
  f->off = f->pos;
  int err = file_relocate(lfs, f);
  if (err) return err;
  f->ctz.head = NUL;
  f->flags |= F_DIRTY;
  return 0;
}

lfs_ssize_t write_at(lfs_t* lfs, lfs_file_t* f, const uint8_t* data, lfs_size_t size) {
  if (f->flags & F_INLINE) {
    if (f->pos + size <= lfs->inline_max && (inline_loaded(f) || f->ctz.size == 0)) {
      if (!inline_loaded(f)) {
        cache_zero(lfs, &f->cache);
        f->cache.block = INLINE_BLOCK;
      }
      std::memcpy(f->cache.buffer + f->pos, data, size);
      f->pos += size;
      f->cache.size = std::max(f->cache.size, f->pos);
      f->ctz.size = f->cache.size;
      f->flags |= F_DIRTY;
      return lfs_ssize_t(size);
    }
    int err = outline(lfs, f);
    if (err) return err;
  } else if (!(f->flags & F_WRITING)) {
    int err = chain_begin(lfs, f);
    if (err) return err;
  }
  f->flags |= F_DIRTY;
  return chain_write(lfs, f, data, size);
}

// Whether the file cache or the read cache holds the byte at the file's
// position: copying from there beats a device read.
bool cached_here(const lfs_t* lfs, const lfs_file_t* f) {
  for (const lfs_cache* c : {&f->cache, &lfs->rcache}) {
    if (c->block == f->block && f->off >= c->off && f->off < c->off + c->size) return true;
  }
  return false;
}

// Data starting a little past a read-unit boundary (after a block's pointers)
// and running on for at least a cache line: when this read has already put
// at least that lead into the caller's buffer, the aligned run is read
// straight into the buffer over the lead, which is saved and put back. One
// device read instead of a cache fill and a second read. The bytes delivered
// (from f->off, ending at a read-unit boundary), 0 when this does not apply,
// or an error.
lfs_ssize_t read_over_lead(lfs_t* lfs, lfs_file_t* f, uint8_t* out, lfs_size_t before,
                           lfs_size_t n) {
  constexpr lfs_off_t kMaxLead = 256;
  const lfs_config* cfg = lfs->cfg;
  const lfs_off_t lead = f->off % cfg->read_size;
  if (lead == 0 || lead > before || lead > kMaxLead) return 0;
  if (cached_here(lfs, f)) return 0;
  const lfs_off_t from = f->off - lead;
  const lfs_off_t to = align_down(f->off + n, cfg->read_size);
  if (to <= f->off || to - from < cfg->cache_size) return 0;
  uint8_t saved[kMaxLead];
  std::memcpy(saved, out - lead, lead);
  const int err = cfg->read(cfg, f->block, from, out - lead, to - from);
  std::memcpy(out - lead, saved, lead);
  if (err) return err;
  return lfs_ssize_t(to - f->off);
}

// The last piece of a read, ending inside a read unit: the run from the
// unit boundary at or below f->off to the one past the end is read in one
// access, placed early in the caller's buffer by the t bytes past the end,
// over bytes this read has already delivered (saved and put back). The
// piece then moves into place and the t bytes past it stay in the file
// cache for the next read: one access instead of a direct read and a cache
// fill. n when done, 0 when this does not apply, or an error.
lfs_ssize_t read_shifted(lfs_t* lfs, lfs_file_t* f, uint8_t* out, lfs_size_t before, lfs_size_t n) {
  constexpr lfs_off_t kMax = 256;
  const lfs_config* cfg = lfs->cfg;
  if (cfg->read_size > kMax || n < cfg->cache_size) return 0;
  const lfs_off_t lead = mod(f->off, cfg->read_size);
  const lfs_off_t end = f->off + n;
  const lfs_off_t t = align_up(end, cfg->read_size) - end;
  const lfs_off_t shift = lead + t;
  if (t == 0 || shift > before) return 0;
  if (cached_here(lfs, f)) return 0;
  uint8_t saved[2 * kMax];
  uint8_t* const dst = out - shift;
  std::memcpy(saved, dst, shift);
  const int err = cfg->read(cfg, f->block, f->off - lead, dst, shift + n);
  if (!err) {
    std::memcpy(f->cache.buffer, out + n - t, t);
    f->cache.block = f->block;
    f->cache.off = end;
    f->cache.size = t;
    std::memmove(out, out - t, n);
  }
  std::memcpy(dst, saved, shift);
  if (err) return err;
  return lfs_ssize_t(n);
}

lfs_ssize_t write_zeros(lfs_t* lfs, lfs_file_t* f, lfs_size_t count) {
  static const uint8_t zeros[64] = {};
  while (count > 0) {
    lfs_size_t n = std::min<lfs_size_t>(count, sizeof zeros);
    lfs_ssize_t r = write_at(lfs, f, zeros, n);
    if (r < 0) return r;
    count -= n;
  }
  return 0;
}

}  // namespace

namespace lfsi {

int file_flush(lfs_t* lfs, lfs_file_t* f) {
  if (!(f->flags & F_WRITING)) {
    f->flags &= ~F_READING;
    return 0;
  }
  const lfs_off_t pos = f->pos;
  // Copy the old file's bytes past the position: from the entry when the
  // file was inline before this chain (only an entry larger than the cache
  // can have bytes past a write that left inline).
  while (f->ctz.head == NUL && f->pos < f->ctz.size) {
    uint8_t buf[32];
    lfs_size_t n = std::min<lfs_size_t>(f->ctz.size - f->pos, sizeof buf);
    int err = inline_read(lfs, f, f->pos, buf, n);
    if (err) return err;
    lfs_ssize_t r = chain_write(lfs, f, buf, n);
    if (r < 0) return int(r);
  }
  if (f->ctz.head != NUL && f->pos < f->ctz.size) {
    lfs_block_t b = NUL;
    lfs_off_t o = lfs->cfg->block_size;
    lfs_size_t bound = f->ctz.size;
    while (f->pos < bound) {
      if (o == lfs->cfg->block_size || b == NUL) {
        int err = ctz_find_from(lfs, &f->path, f->ctz.head, f->ctz.size, f->pos, &b, &o);
        if (err) return err;
      }
      uint8_t buf[32];
      lfs_size_t n = std::min<lfs_size_t>({bound - f->pos, sizeof buf, lfs->cfg->block_size - o});
      int err = bd_read(lfs, nullptr, &lfs->rcache, b, o, buf, n);
      if (err) return err;
      lfs_ssize_t r = chain_write(lfs, f, buf, n);
      if (r < 0) return int(r);
      o += n;
    }
  }
  // Every bad block costs one allocation: bounded by the block count.
  for (lfs_size_t attempt = 0;; attempt++) {
    int err = bd_flush(lfs, &f->cache);
    if (err == 0) break;
    if (err != LFS_ERR_CORRUPT) return err;
    if (attempt == lfs->block_count) return LFS_ERR_NOSPC;
    err = file_relocate(lfs, f);
    if (err) return err;
  }
  f->ctz.head = f->block;
  f->ctz.size = f->pos;
  ctz_path_drop(&f->path);
  f->flags &= ~(F_WRITING | F_READING);
  f->flags |= F_DIRTY;
  f->pos = pos;
  cache_zero(lfs, &f->cache);
  return 0;
}

}  // namespace lfsi

namespace lfs_impl {

int file_open(lfs_t* lfs, lfs_file_t* f, const char* path, int flags, const lfs_file_config* fcfg) {
  if ((flags & LFS_O_RDWR) == 0) return LFS_ERR_INVAL;
  if (flags & LFS_O_WRONLY) {
    int err = fs_forceconsistency(lfs);
    if (err) return err;
  }
  std::memset(f, 0, sizeof *f);
  ctz_path_drop(&f->path);
  f->flags = uint32_t(flags) & 0xffff;
  f->link.type = LFS_TYPE_REG;
  f->ctz.head = NUL;
  bool created = false;
  int err = 0;
  for (int attempt = 0; attempt < 16; attempt++) {
    alloc_ckpoint(lfs);
    Lookup lk;
    err = path_find(lfs, path, &lk);
    if (err == 0) {
      if ((flags & LFS_O_CREAT) && (flags & LFS_O_EXCL)) return LFS_ERR_EXIST;
      if (lk.id == ID_NONE || lk.type != LFS_TYPE_REG) return LFS_ERR_ISDIR;
      f->link.m = lk.m;
      f->link.id = lk.id;
      break;
    }
    if (err != LFS_ERR_NOENT) return err;
    if (!lk.name || !(flags & LFS_O_CREAT)) return LFS_ERR_NOENT;
    if (!(flags & LFS_O_WRONLY)) return LFS_ERR_NOENT;
    if (lk.name[lk.nlen] != 0) return LFS_ERR_NOTDIR;  // "name/" is no file name
    if (lk.nlen > lfs->name_max) return LFS_ERR_NAMETOOLONG;
    Attr attrs[3] = {{mktag(T_CREATE, lk.id, 0), nullptr},
                     {mktag(T_REG, lk.id, lk.nlen), lk.name},
                     {mktag(T_INLINE, lk.id, 0), nullptr}};
    err = dir_commit(lfs, &lk.m, attrs, 3);
    if (err == ERR_RETRY) continue;
    if (err) return err;
    f->link.m = lk.m;
    f->link.id = lk.id;
    created = true;
    break;
  }
  if (err) return err == ERR_RETRY ? LFS_ERR_NOSPC : err;

  if (fcfg && fcfg->buffer) {
    f->cache.buffer = static_cast<uint8_t*>(fcfg->buffer);
  } else {
    f->cache.buffer = static_cast<uint8_t*>(std::malloc(lfs->cfg->cache_size));
    if (!f->cache.buffer) return LFS_ERR_NOMEM;
    f->own_buffer = true;
  }
  cache_zero(lfs, &f->cache);

  if (created || (flags & LFS_O_TRUNC)) {
    f->flags |= F_INLINE;
    f->ctz = {NUL, 0};
    f->cache.block = INLINE_BLOCK;
    if (!created) f->flags |= F_DIRTY;
  } else {
    uint8_t s[8];
    int32_t tag = dir_get(lfs, &f->link.m, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, f->link.id, 0),
                          0, s, 8);
    if (tag < 0) {
      if (f->own_buffer) std::free(f->cache.buffer);
      return tag == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : tag;
    }
    if (tag_type3(uint32_t(tag)) == T_INLINE) {
      f->flags |= F_INLINE;
      f->ctz = {NUL, tag_size(uint32_t(tag))};
      if (f->ctz.size <= lfs->cfg->cache_size) {
        err = int(dir_get(lfs, &f->link.m, mktag(0x700, 0x3ff, 0),
                          mktag(T_STRUCT, f->link.id, 0), 0, f->cache.buffer, f->ctz.size));
        if (err < 0) {
          if (f->own_buffer) std::free(f->cache.buffer);
          return err;
        }
        f->cache.block = INLINE_BLOCK;
        f->cache.size = f->ctz.size;
      }
    } else if (tag_type3(uint32_t(tag)) == T_CTZ) {
      f->ctz = {get_le32(s), get_le32(s + 4)};
    } else {
      if (f->own_buffer) std::free(f->cache.buffer);
      return LFS_ERR_CORRUPT;
    }
  }
  mlist_add(lfs, &f->link);
  return 0;
}

// Other handles of the same file that hold no changes of their own see the
// synced contents from now on.
void share_synced(lfs_t* lfs, const lfs_file_t* f) {
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (m == &f->link || m->type != LFS_TYPE_REG || m->id != f->link.id ||
        !pair_same(m->m.pair, f->link.m.pair)) {
      continue;
    }
    auto* o = reinterpret_cast<lfs_file_t*>(m);
    if (o->flags & (F_DIRTY | F_WRITING)) continue;
    o->ctz = f->ctz;
    ctz_path_drop(&o->path);
    o->flags &= ~(F_INLINE | F_READING);
    cache_zero(lfs, &o->cache);
    if (f->flags & F_INLINE) {
      o->flags |= F_INLINE;
      std::memcpy(o->cache.buffer, f->cache.buffer, f->ctz.size);
      o->cache.block = INLINE_BLOCK;
      o->cache.size = f->ctz.size;
    }
  }
}

int file_sync(lfs_t* lfs, lfs_file_t* f) {
  // A file whose write failed holds bytes that never reach the volume: its
  // syncs (and its close) say so.
  if (f->flags & F_ERRED) return LFS_ERR_IO;
  int err = file_flush(lfs, f);
  if (err) {
    f->flags |= F_ERRED;
    return err;
  }
  if (!(f->flags & F_DIRTY)) return 0;
  if (f->link.id == ID_NONE) return LFS_ERR_NOENT;
  if (!(f->flags & F_INLINE)) {
    // The new blocks reach the device before the entry that points at them
    // is committed: a device that reorders writes until a sync would
    // otherwise keep the entry and lose the data.
    err = bd_sync(lfs, &lfs->pcache);
    if (err) {
      f->flags |= F_ERRED;
      return err;
    }
  }
  alloc_ckpoint(lfs);
  uint8_t s[8];
  Attr a{};
  if (f->flags & F_INLINE) {
    a = {mktag(T_INLINE, f->link.id, f->ctz.size), f->cache.buffer};
  } else {
    put_le32(s, f->ctz.head);
    put_le32(s + 4, f->ctz.size);
    a = {mktag(T_CTZ, f->link.id, 8), s};
  }
  for (int attempt = 0; attempt < 16; attempt++) {
    a.tag = (a.tag & ~mktag(0, 0x3ff, 0)) | mktag(0, f->link.id, 0);
    lfs_mdir m = f->link.m;
    err = dir_commit(lfs, &m, &a, 1);
    if (err != ERR_RETRY) break;
  }
  if (err) {
    f->flags |= F_ERRED;
    return err == ERR_RETRY ? LFS_ERR_NOSPC : err;
  }
  f->flags &= ~F_DIRTY;
  share_synced(lfs, f);
  return 0;
}

int file_close(lfs_t* lfs, lfs_file_t* f) {
  int err = 0;
  if (f->flags & LFS_O_WRONLY) err = file_sync(lfs, f);
  mlist_remove(lfs, &f->link);
  if (f->own_buffer) std::free(f->cache.buffer);
  f->cache.buffer = nullptr;
  f->own_buffer = false;
  return err;
}

lfs_ssize_t file_read(lfs_t* lfs, lfs_file_t* f, void* buffer, lfs_size_t size) {
  if (!(f->flags & LFS_O_RDONLY)) return LFS_ERR_BADF;
  // Pending writes go out first; a reading position stays where it is.
  int err = (f->flags & F_WRITING) ? file_flush(lfs, f) : 0;
  if (err) return err;
  if (f->pos >= f->ctz.size) return 0;
  size = std::min(size, f->ctz.size - f->pos);
  auto* out = static_cast<uint8_t*>(buffer);
  if (f->flags & F_INLINE) {
    err = inline_read(lfs, f, f->pos, out, size);
    if (err) return err;
    f->pos += size;
    return lfs_ssize_t(size);
  }
  const uint8_t* const start = out;
  lfs_size_t left = size;
  while (left > 0) {
    if (!(f->flags & F_READING) || f->off == lfs->cfg->block_size) {
      err = ctz_find_from(lfs, &f->path, f->ctz.head, f->ctz.size, f->pos, &f->block, &f->off);
      if (err) return err;
      f->flags |= F_READING;
    }
    lfs_size_t n = std::min(left, lfs->cfg->block_size - f->off);
    lfs_ssize_t direct = n == left ? read_shifted(lfs, f, out, lfs_size_t(out - start), n) : 0;
    if (direct == 0) direct = read_over_lead(lfs, f, out, lfs_size_t(out - start), n);
    if (direct < 0) return direct;
    if (direct > 0) {
      n = lfs_size_t(direct);
    } else {
      // The read cache first: a walk to this block has often just read the
      // line that starts it.
      err = bd_read(lfs, &lfs->rcache, &f->cache, f->block, f->off, out, n);
      if (err) return err;
    }
    f->pos += n;
    f->off += n;
    out += n;
    left -= n;
  }
  return lfs_ssize_t(size);
}

lfs_ssize_t file_write(lfs_t* lfs, lfs_file_t* f, const void* buffer, lfs_size_t size) {
  if (!(f->flags & LFS_O_WRONLY)) return LFS_ERR_BADF;
  if (size == 0) return 0;
  if (f->flags & F_READING) {
    f->flags &= ~F_READING;
    if (!(f->flags & F_INLINE)) cache_zero(lfs, &f->cache);
  }
  alloc_ckpoint(lfs);
  if (f->flags & LFS_O_APPEND) {
    lfs_size_t end = file_size_now(f);
    if (f->pos != end) {
      int err = file_flush(lfs, f);
      if (err) return err;
      f->pos = end;
    }
  }
  if (uint64_t(f->pos) + size > lfs->file_max) return LFS_ERR_FBIG;
  lfs_size_t cur = file_size_now(f);
  if (f->pos > cur) {
    // Fill the gap after the end with zeros.
    lfs_off_t pos = f->pos;
    int err = file_flush(lfs, f);
    if (err) return err;
    f->pos = f->ctz.size;
    lfs_ssize_t r = write_zeros(lfs, f, pos - f->pos);
    if (r < 0) return r;
  }
  lfs_ssize_t r = write_at(lfs, f, static_cast<const uint8_t*>(buffer), size);
  if (r < 0) f->flags |= F_ERRED;
  return r;
}

lfs_soff_t file_seek(lfs_t* lfs, lfs_file_t* f, lfs_soff_t off, int whence) {
  int64_t npos;
  if (whence == LFS_SEEK_SET) {
    npos = off;
  } else if (whence == LFS_SEEK_CUR) {
    npos = int64_t(f->pos) + off;
  } else if (whence == LFS_SEEK_END) {
    npos = int64_t(file_size_now(f)) + off;
  } else {
    return LFS_ERR_INVAL;
  }
  if (npos < 0 || npos > int64_t(lfs->file_max)) return LFS_ERR_INVAL;
  if (lfs_off_t(npos) == f->pos) return lfs_soff_t(npos);
  int err = file_flush(lfs, f);
  if (err) return err;
  f->pos = lfs_off_t(npos);
  return lfs_soff_t(npos);
}

int file_truncate(lfs_t* lfs, lfs_file_t* f, lfs_off_t size) {
  if (!(f->flags & LFS_O_WRONLY)) return LFS_ERR_BADF;
  if (size > lfs->file_max) return LFS_ERR_INVAL;
  alloc_ckpoint(lfs);
  const lfs_off_t pos = f->pos;
  int err = file_flush(lfs, f);
  if (err) return err;
  const lfs_size_t old = f->ctz.size;
  if (size < old) {
    if ((f->flags & F_INLINE) && !inline_loaded(f) && size > lfs->cfg->cache_size) {
      // Inline data larger than our cache (another configuration wrote it):
      // its first size bytes move to a block.
      f->pos = size;
      f->ctz.size = size;
      err = outline(lfs, f);
      if (!err) err = file_flush(lfs, f);
      if (err) return err;
    } else if (f->flags & F_INLINE) {
      if (!inline_loaded(f)) {
        err = inline_read(lfs, f, 0, f->cache.buffer, size);
        if (err) return err;
        f->cache.block = INLINE_BLOCK;
      }
      f->cache.size = size;
      f->ctz.size = size;
    } else if (size <= lfs->inline_max) {
      // Small enough to go back inline: read the bytes into the cache.
      cache_zero(lfs, &f->cache);
      for (lfs_off_t i = 0; i < size;) {
        lfs_block_t b;
        lfs_off_t o;
        err = ctz_find_from(lfs, &f->path, f->ctz.head, f->ctz.size, i, &b, &o);
        if (err) return err;
        lfs_size_t n = std::min(size - i, lfs->cfg->block_size - o);
        err = bd_read(lfs, nullptr, &lfs->rcache, b, o, f->cache.buffer + i, n);
        if (err) return err;
        i += n;
      }
      f->cache.block = INLINE_BLOCK;
      f->cache.size = size;
      f->ctz = {NUL, size};
      f->flags |= F_INLINE;
    } else {
      lfs_block_t b;
      lfs_off_t o;
      err = ctz_find(lfs, nullptr, f->ctz.head, f->ctz.size, size - 1, &b, &o);
      if (err) return err;
      f->ctz = {b, size};
      cache_zero(lfs, &f->cache);
    }
    ctz_path_drop(&f->path);
    f->flags |= F_DIRTY;
    f->flags &= ~F_READING;
  } else if (size > old) {
    f->pos = old;
    lfs_ssize_t r = write_zeros(lfs, f, size - old);
    if (r < 0) return int(r);
    err = file_flush(lfs, f);
    if (err) return err;
  }
  f->pos = pos;
  return 0;
}

}  // namespace lfs_impl
