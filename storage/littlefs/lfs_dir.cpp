// Metadata pairs of the littlefs engine: reading the tag log, finding
// entries, and committing (append, compact, split, relocate, drop).
//
// Ids are always the raw ids of a pair's log. A move recorded in the global
// state hides its source id only from name lookups and listings; writes never
// run while a move from an earlier mount is pending (it is finished first).
// A commit either appends to the newest block of the pair (when the bytes
// after its last commit are known erased) or compacts: the older block is
// erased and gets the live entries, then the pending entries, in one commit
// with a higher revision count. A compaction that would pass half a block
// splits the pair instead and asks the caller to look its entry up again.
#include <algorithm>

#include "storage/littlefs/lfs_internal.h"

namespace lfsi {
namespace {

uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
bool scmp_newer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// Walks dir's valid log from newest tag to oldest. fn(tag, data_off)
// returns 0 to go on, 1 to stop, or an error. Bounded: every step moves back.
template <class F>
int walk_back(lfs_t* lfs, const lfs_mdir* dir, F&& fn) {
  lfs_off_t off = dir->off;
  uint32_t ntag = dir->etag;
  while (off >= 4 + tag_dsize(ntag)) {
    off -= tag_dsize(ntag);
    uint32_t tag = ntag;
    uint8_t raw[4];
    int err = bd_read(lfs, dir->pair[0], off, raw, 4);
    if (err) return err;
    ntag = (get_be32(raw) ^ tag) & 0x7fffffff;
    int r = fn(tag, off + 4);
    if (r != 0) return r < 0 ? r : 0;
  }
  return 0;
}

// Walks the tags of one id from newest to oldest, following the id through
// the creates and deletes before it, up to the id's own create. fn(tag, off)
// sees only tags of that id.
template <class F>
int walk_id(lfs_t* lfs, const lfs_mdir* dir, uint16_t id, F&& fn) {
  uint32_t cur = id;
  return walk_back(lfs, dir, [&](uint32_t tag, lfs_off_t off) -> int {
    if (tag_type1(tag) == T_SPLICE && tag_id(tag) <= cur) {
      if (tag_type3(tag) == T_CREATE && tag_id(tag) == cur) return 1;
      cur -= tag_splice(tag);
      return 0;
    }
    return tag_id(tag) == cur ? fn(tag, off) : 0;
  });
}

// Name order of the format: bytes compared over the shorter length; when one
// name is a prefix of the other, the longer sorts first.
int name_cmp(lfs_t* lfs, lfs_block_t block, lfs_off_t off, lfs_size_t disklen, const char* name,
             lfs_size_t len) {
  int r = bd_cmp(lfs, block, off, name, std::min(disklen, len));
  if (r != 0) return r;
  if (disklen == len) return 0;
  return len < disklen ? 1 : 2;
}

struct Commit {
  lfs_block_t block;
  lfs_off_t off;
  uint32_t ptag;
  uint32_t crc;
  lfs_off_t end;
};

int commit_prog(lfs_t* lfs, Commit* c, const void* buf, lfs_size_t n) {
  int err = bd_prog(lfs, &lfs->pcache, c->block, c->off, buf, n);
  if (err) return err;
  c->crc = crc32(c->crc, buf, n);
  c->off += n;
  return 0;
}

int copy_uattrs(lfs_t* lfs, const lfs_mdir* src, uint16_t id, uint16_t newid, Commit* c,
                lfs_size_t* size);

int commit_attr(lfs_t* lfs, Commit* c, const Attr& a) {
  if (a.from) return copy_uattrs(lfs, a.from, a.from_id, tag_id(a.tag), c, nullptr);
  uint32_t tag = a.tag & 0x7fffffff;
  if (c->off + tag_dsize(tag) > c->end) return LFS_ERR_NOSPC;
  uint8_t raw[4];
  put_be32(raw, tag ^ c->ptag);
  int err = commit_prog(lfs, c, raw, 4);
  if (err) return err;
  c->ptag = tag;
  if (tag_isdelete(tag)) return 0;
  lfs_size_t size = tag_size(tag);
  if (a.buffer) return commit_prog(lfs, c, a.buffer, size);
  uint8_t buf[32];
  for (lfs_off_t i = 0; i < size;) {
    lfs_size_t n = std::min<lfs_size_t>(size - i, sizeof buf);
    err = bd_read(lfs, a.dblock, a.doff + i, buf, n);
    if (err) return err;
    err = commit_prog(lfs, c, buf, n);
    if (err) return err;
    i += n;
  }
  return 0;
}

// Ends the commit: an optional forward CRC of the next program unit's erased
// state, then CRC tags padding to the program unit.
int commit_crc(lfs_t* lfs, Commit* c) {
  const lfs_config* cfg = lfs->cfg;
  const lfs_off_t end = align_up(std::min(c->off + 20, cfg->block_size), cfg->prog_size);
  for (int guard = 0; c->off < end && guard < 64; guard++) {
    lfs_off_t noff = c->off + 4 + std::min<lfs_off_t>(end - (c->off + 4), 0x3fe);
    if (noff < end) noff = std::min(noff, end - 20);
    uint8_t eperturb = 0xff;
    if (noff >= end && noff <= cfg->block_size - cfg->prog_size) {
      // The block being committed to that cannot be read is bad.
      int err = bd_read(lfs, c->block, noff, &eperturb, 1);
      if (err) return LFS_ERR_CORRUPT;
      uint32_t fcrc = 0xffffffff;
      err = bd_crc(lfs, c->block, noff, cfg->prog_size, &fcrc);
      if (err) return LFS_ERR_CORRUPT;
      uint8_t data[8];
      put_le32(data, cfg->prog_size);
      put_le32(data + 4, fcrc);
      Commit save = *c;
      save.end = cfg->block_size;
      err = commit_attr(lfs, &save, {mktag(T_FCRC, ID_NONE, 8), data});
      if (err) return err;
      *c = save;
    }
    uint32_t valid = uint8_t(~eperturb) >> 7;
    uint32_t ntag = mktag(T_CRC + valid, ID_NONE, noff - (c->off + 4));
    uint8_t raw[8];
    put_be32(raw, ntag ^ c->ptag);
    c->crc = crc32(c->crc, raw, 4);
    put_le32(raw + 4, c->crc);
    int err = bd_prog(lfs, &lfs->pcache, c->block, c->off, raw, 8);
    if (err) return err;
    c->off = noff;
    c->ptag = ntag ^ (valid << 31);
    c->crc = 0xffffffff;
    if (noff >= end || noff >= lfs->pcache.off + cfg->cache_size) {
      err = bd_sync(lfs, &lfs->pcache);
      if (err) return err;
    }
  }
  return 0;
}

int write_gdelta(lfs_t* lfs, Commit* c, const lfs_gstate& d) {
  uint8_t data[12];
  put_le32(data, d.tag);
  put_le32(data + 4, d.pair[0]);
  put_le32(data + 8, d.pair[1]);
  return commit_attr(lfs, c, {mktag(T_MOVESTATE, ID_NONE, 12), data});
}

// The newest name and struct of an id and whether it has user attributes.
struct EntryTags {
  uint32_t name = 0, strct = 0;
  lfs_off_t name_off = 0, struct_off = 0;
  bool uattrs = false;
};

int entry_tags(lfs_t* lfs, const lfs_mdir* dir, uint16_t id, EntryTags* e) {
  return walk_id(lfs, dir, id, [&](uint32_t tag, lfs_off_t off) -> int {
    if (tag_type1(tag) == T_NAME && !e->name) {
      e->name = tag;
      e->name_off = off;
    } else if (tag_type1(tag) == T_STRUCT && !e->strct) {
      e->strct = tag;
      e->struct_off = off;
    } else if (tag_type1(tag) == T_USERATTR) {
      e->uattrs = true;
    }
    return 0;
  });
}

// Copies (or, with c null, sizes) the live user attributes of id as newid.
int copy_uattrs(lfs_t* lfs, const lfs_mdir* src, uint16_t id, uint16_t newid, Commit* c,
                lfs_size_t* size) {
  uint8_t seen[32] = {};
  return walk_id(lfs, src, id, [&](uint32_t tag, lfs_off_t off) -> int {
    if (tag_type1(tag) != T_USERATTR) return 0;
    uint8_t t = uint8_t(tag_chunk(tag));
    if (seen[t / 8] & (1u << (t % 8))) return 0;
    seen[t / 8] |= uint8_t(1u << (t % 8));
    if (tag_isdelete(tag)) return 0;
    if (size) *size += tag_dsize(tag);
    uint32_t ntag = (tag & ~mktag(0, 0x3ff, 0)) | mktag(0, newid, 0);
    if (c) return commit_attr(lfs, c, {ntag, nullptr, src->pair[0], off});
    return 0;
  });
}

// Copies (or, with c null, sizes) the live tags of id as newid.
int copy_entry(lfs_t* lfs, const lfs_mdir* src, uint16_t id, uint16_t newid, Commit* c,
               lfs_size_t* size) {
  EntryTags e;
  int err = entry_tags(lfs, src, id, &e);
  if (err) return err;
  if (!e.name) return LFS_ERR_CORRUPT;
  auto renum = [&](uint32_t tag) { return (tag & ~mktag(0, 0x3ff, 0)) | mktag(0, newid, 0); };
  for (auto [tag, off] : {std::pair{e.name, e.name_off}, std::pair{e.strct, e.struct_off}}) {
    if (!tag || tag_isdelete(tag)) continue;
    if (size) *size += tag_dsize(tag);
    if (c) {
      err = commit_attr(lfs, c, {renum(tag), nullptr, src->pair[0], off});
      if (err) return err;
    }
  }
  return e.uattrs ? copy_uattrs(lfs, src, id, newid, c, size) : 0;
}

// What one compaction writes: ids [begin, end) of src (less skip), then
// attrs, a tail, and the pair's global-state delta.
struct CompactPlan {
  const lfs_mdir* src;
  uint16_t begin, end;
  int skip;  // a source id deleted by the commit, or -1
  const Attr* attrs;
  int n;
  lfs_block_t tail[2];
  bool hardtail;
  lfs_gstate delta;
};

int plan_size(lfs_t* lfs, const CompactPlan& p, lfs_size_t* size) {
  *size = 4 + 12 + 16 + 20;
  for (uint16_t id = p.begin; id < p.end; id++) {
    if (id == p.skip) continue;
    int err = copy_entry(lfs, p.src, id, 0, nullptr, size);
    if (err) return err;
  }
  for (int i = 0; i < p.n; i++) {
    const Attr& a = p.attrs[i];
    if (!a.from) {
      *size += tag_dsize(a.tag);
      continue;
    }
    int err = copy_uattrs(lfs, a.from, a.from_id, 0, nullptr, size);
    if (err) return err;
  }
  return 0;
}

int plan_write(lfs_t* lfs, const CompactPlan& p, Commit* c) {
  uint16_t newid = 0;
  for (uint16_t id = p.begin; id < p.end; id++) {
    if (id == p.skip) continue;
    int err = copy_entry(lfs, p.src, id, newid++, c, nullptr);
    if (err) return err;
  }
  if (!pair_isnull(p.tail)) {
    uint8_t data[8];
    put_le32(data, p.tail[0]);
    put_le32(data + 4, p.tail[1]);
    int err = commit_attr(lfs, c, {mktag(p.hardtail ? T_HARDTAIL : T_SOFTTAIL, ID_NONE, 8), data});
    if (err) return err;
  }
  for (int i = 0; i < p.n; i++) {
    int err = commit_attr(lfs, c, p.attrs[i]);
    if (err) return err;
  }
  if (!gstate_iszero(&p.delta)) {
    int err = write_gdelta(lfs, c, p.delta);
    if (err) return err;
  }
  return commit_crc(lfs, c);
}

// Writes plan into dir's older block (or a fresh one when that block is bad
// or worn), then makes it the newest. *moved says the pair changed blocks.
int compact_into(lfs_t* lfs, lfs_mdir* dir, const CompactPlan& p, bool* moved) {
  const lfs_config* cfg = lfs->cfg;
  uint32_t rev = dir->rev + 1;
  bool relocate = cfg->block_cycles > 0 &&
                  rev % ((uint32_t(cfg->block_cycles) + 1) | 1) == 0 && !pair_is_super(dir->pair);
  *moved = false;
  for (lfs_size_t attempt = 0; attempt <= lfs->block_count; attempt++) {
    if (relocate) {
      if (pair_is_super(dir->pair)) return LFS_ERR_NOSPC;
      lfs_block_t nb;
      int err = alloc(lfs, &nb);
      if (err) return err;
      dir->pair[1] = nb;
      *moved = true;
      relocate = false;
    }
    cache_zero(lfs, &lfs->pcache);
    int err = bd_erase(lfs, dir->pair[1]);
    if (err == LFS_ERR_CORRUPT) { relocate = true; continue; }
    if (err) return err;
    Commit c{dir->pair[1], 0, 0xffffffff, 0xffffffff, cfg->block_size - 8};
    uint8_t rb[4];
    put_le32(rb, rev);
    err = commit_prog(lfs, &c, rb, 4);
    if (!err) err = plan_write(lfs, p, &c);
    if (err == LFS_ERR_CORRUPT) {
      cache_zero(lfs, &lfs->pcache);
      relocate = true;
      continue;
    }
    if (err) {
      cache_zero(lfs, &lfs->pcache);
      return err;
    }
    std::swap(dir->pair[0], dir->pair[1]);
    const lfs_block_t pair[2] = {dir->pair[0], dir->pair[1]};
    return dir_fetch(lfs, dir, pair);
  }
  return LFS_ERR_NOSPC;
}

// Open directories whose first pair was old start at new from now on.
void move_dir_heads(lfs_t* lfs, const lfs_block_t oldpair[2], const lfs_block_t newpair[2]) {
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (m->type != LFS_TYPE_DIR) continue;
    auto* d = reinterpret_cast<lfs_dir_t*>(m);
    if (pair_overlap(d->head, oldpair)) std::memcpy(d->head, newpair, sizeof d->head);
  }
}

// Keeps open files and directories on a pair in step with a commit.
void mlist_apply(lfs_t* lfs, const lfs_block_t oldpair[2], const lfs_mdir* dir, const Attr* attrs,
                 int n) {
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (!pair_overlap(m->m.pair, oldpair)) {
      if (pair_overlap(m->m.tail, oldpair)) std::memcpy(m->m.tail, dir->pair, sizeof m->m.tail);
      continue;
    }
    for (int i = 0; i < n; i++) {
      uint32_t t = attrs[i].tag;
      if (tag_type3(t) == T_CREATE && m->id != ID_NONE && tag_id(t) <= m->id) {
        m->id++;
      } else if (tag_type3(t) == T_DELETE && m->id != ID_NONE) {
        if (tag_id(t) == m->id) {
          m->id = m->type == LFS_TYPE_DIR ? m->id : ID_NONE;
        } else if (tag_id(t) < m->id) {
          m->id--;
        }
      }
    }
    m->m = *dir;
  }
}

int fix_relocation(lfs_t* lfs, const lfs_block_t oldpair[2], const lfs_block_t newpair[2]);

int commit_steal(lfs_t* lfs, lfs_mdir* dir, const Attr* attrs, int n, const lfs_gstate* steal);

// Splits dir: ids from begin go to a new pair that takes over dir's tail,
// dir keeps ids below keep and gets a hard tail to the new pair. A split at
// 0 that keeps the superblock entry expands the superblock: the new pair
// holds the superblock entry too and becomes the root. A split at 0 that
// keeps nothing leaves dir empty, for a new first entry too large to share
// the pair.
int dir_split(lfs_t* lfs, lfs_mdir* dir, uint16_t begin, uint16_t keep) {
  lfs_mdir tail;
  int err = dir_alloc(lfs, &tail);
  if (err) return err;
  CompactPlan tp{dir, begin, dir->count, -1, nullptr, 0, {dir->tail[0], dir->tail[1]}, dir->split, {}};
  bool moved;
  err = compact_into(lfs, &tail, tp, &moved);
  if (err) return err;
  lfs_gstate delta{};
  err = dir_getgstate(lfs, dir, &delta);
  if (err) return err;
  const bool root_moves = begin == 0 && keep > 0 && pair_overlap(lfs->root, dir->pair);
  lfs_block_t oldpair[2] = {dir->pair[0], dir->pair[1]};
  CompactPlan hp{dir, 0, keep, -1, nullptr, 0, {tail.pair[0], tail.pair[1]}, true, delta};
  lfs_mdir head = *dir;
  err = compact_into(lfs, &head, hp, &moved);
  if (err) return err;
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (!pair_overlap(m->m.pair, oldpair)) continue;
    if (m->id != ID_NONE && m->id >= begin) {
      m->id = uint16_t(m->id - begin);
      m->m = tail;
    } else {
      m->m = head;
    }
  }
  if (root_moves) {
    std::memcpy(lfs->root, tail.pair, sizeof lfs->root);
    move_dir_heads(lfs, oldpair, tail.pair);
  }
  *dir = head;
  if (moved) return fix_relocation(lfs, oldpair, head.pair);
  return 0;
}

int count_block(void* ctx, lfs_block_t) {
  ++*static_cast<lfs_size_t*>(ctx);
  return 0;
}

// The superblock pair cannot move: when its revision count says it is worn
// its entries move to a new pair instead.
bool superblock_worn(lfs_t* lfs, const lfs_mdir* dir) {
  const int32_t cycles = lfs->cfg->block_cycles;
  if (!pair_is_super(dir->pair) || cycles <= 0) return false;
  return (dir->rev + 1) % ((uint32_t(cycles) + 1) | 1) == 0;
}

int dir_compact(lfs_t* lfs, lfs_mdir* dir, const Attr* attrs, int n, const lfs_gstate& change) {
  int skip = -1;
  if (n > 0 && tag_type3(attrs[0].tag) == T_DELETE) {
    skip = tag_id(attrs[0].tag);
    attrs++;
    n--;
  }
  lfs_gstate delta{};
  int err = dir_getgstate(lfs, dir, &delta);
  if (err) return err;
  gstate_xor(&delta, &change);
  CompactPlan p{dir, 0, dir->count, skip, attrs, n, {dir->tail[0], dir->tail[1]}, dir->split, delta};
  const bool pinned = gstate_hasmovehere(&lfs->gdisk, dir->pair);
  if (!pinned && superblock_worn(lfs, dir)) {
    // Expand only while the volume is less than half full: the superblock
    // pair's new follower is never given back.
    lfs_size_t used = 0;
    err = fs_traverse(lfs, count_block, &used);
    if (err) return err;
    if (used < lfs->block_count / 2) {
      err = dir_split(lfs, dir, 0, 1);
      return err ? err : ERR_RETRY;
    }
  }
  lfs_size_t size;
  err = plan_size(lfs, p, &size);
  if (err) return err;
  const lfs_size_t bs = lfs->cfg->block_size;
  const lfs_size_t limit = std::min(bs - 40, align_up(bs / 2, lfs->cfg->prog_size));
  uint16_t live = uint16_t(dir->count - (skip >= 0 ? 1 : 0));
  int creates = 0;
  uint16_t create_id = 0;
  for (int i = 0; i < n; i++) {
    if (tag_type3(attrs[i].tag) != T_CREATE) continue;
    creates++;
    create_id = tag_id(attrs[i].tag);
  }
  if (size > limit && live + creates >= 2 && !pinned) {
    // Halve the pair; a lone entry that a new one cannot join is split off
    // from the side the new one goes to, which then takes it on its own.
    uint16_t at = uint16_t(dir->count / 2);
    bool split = dir->count >= 2;
    if (dir->count == 1 && !pair_is_super(dir->pair)) {
      at = create_id == 0 ? 0 : 1;
      split = true;
    }
    if (split) {
      err = dir_split(lfs, dir, at, at);
      return err ? err : ERR_RETRY;
    }
  }
  if (size > bs - 8) return LFS_ERR_NOSPC;
  lfs_block_t oldpair[2] = {dir->pair[0], dir->pair[1]};
  lfs_mdir src = *dir;
  p.src = &src;
  bool moved;
  err = compact_into(lfs, dir, p, &moved);
  if (err) return err;
  lfs->gdisk = lfs->gstate;
  // The pre-applied delete still shifts open handles.
  if (skip >= 0) {
    Attr del{mktag(T_DELETE, uint16_t(skip), 0), nullptr};
    mlist_apply(lfs, oldpair, dir, &del, 1);
  }
  mlist_apply(lfs, oldpair, dir, attrs, n);
  if (moved) return fix_relocation(lfs, oldpair, dir->pair);
  return 0;
}

int commit_steal(lfs_t* lfs, lfs_mdir* dir, const Attr* attrs, int n, const lfs_gstate* steal) {
  if (lfs->depth > 8) return LFS_ERR_CORRUPT;
  struct Depth {
    lfs_t* l;
    ~Depth() { l->depth--; }
  } guard{lfs};
  lfs->depth++;

  int count = dir->count;
  bool hasdelete = false;
  for (int i = 0; i < n; i++) {
    if (tag_type1(attrs[i].tag) == T_SPLICE) {
      count += tag_splice(attrs[i].tag);
      hasdelete |= tag_type3(attrs[i].tag) == T_DELETE;
    }
  }
  if (hasdelete && count == 0 && !pair_is_super(dir->pair) && !steal) {
    lfs_mdir pred;
    int err = fs_pred(lfs, dir->pair, &pred);
    if (err && err != LFS_ERR_NOENT) return err;
    if (!err && pred.split) {
      lfs_block_t oldpair[2] = {dir->pair[0], dir->pair[1]};
      mlist_apply(lfs, oldpair, dir, attrs, n);
      err = dir_drop(lfs, &pred, dir);
      if (err) return err;
      // Handles on the dropped pair go on from the end of pred, whose tail
      // is now the dropped pair's.
      for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
        if (!pair_overlap(m->m.pair, oldpair)) continue;
        m->m = pred;
        if (m->id != ID_NONE) m->id = pred.count;
      }
      *dir = pred;
      return 0;
    }
  }

  lfs_gstate change = lfs->gstate;
  gstate_xor(&change, &lfs->gdisk);
  if (steal) gstate_xor(&change, steal);

  if (dir->erased) {
    Commit c{dir->pair[0], dir->off, dir->etag, 0xffffffff, lfs->cfg->block_size - 8};
    int err = 0;
    for (int i = 0; i < n && !err; i++) err = commit_attr(lfs, &c, attrs[i]);
    if (!err && !gstate_iszero(&change)) {
      lfs_gstate d{};
      err = dir_getgstate(lfs, dir, &d);
      gstate_xor(&d, &change);
      if (!err) err = write_gdelta(lfs, &c, d);
    }
    if (!err) err = commit_crc(lfs, &c);
    if (!err) {
      lfs->gdisk = lfs->gstate;
      lfs_block_t oldpair[2] = {dir->pair[0], dir->pair[1]};
      err = dir_fetch(lfs, dir, oldpair);
      if (err) return err;
      mlist_apply(lfs, oldpair, dir, attrs, n);
      return 0;
    }
    cache_zero(lfs, &lfs->pcache);
    if (err != LFS_ERR_NOSPC && err != LFS_ERR_CORRUPT) return err;
    dir->erased = false;
  }
  return dir_compact(lfs, dir, attrs, n, change);
}

int fix_relocation(lfs_t* lfs, const lfs_block_t oldpair[2], const lfs_block_t newpair[2]) {
  lfs_block_t np[2] = {newpair[0], newpair[1]};
  if (pair_overlap(lfs->root, oldpair)) std::memcpy(lfs->root, np, sizeof np);
  for (lfs_mlist* m = lfs->mlist; m; m = m->next) {
    if (pair_overlap(m->m.tail, oldpair)) std::memcpy(m->m.tail, np, sizeof np);
  }
  move_dir_heads(lfs, oldpair, np);
  uint8_t data[8];
  put_le32(data, np[0]);
  put_le32(data + 4, np[1]);
  bool marked = false;
  for (int attempt = 0; attempt < 8; attempt++) {
    lfs_mdir parent;
    uint16_t pid;
    lfs_block_t found[2];
    int err = fs_parent(lfs, oldpair, &parent, &pid, found);
    if (err == LFS_ERR_NOENT) break;
    if (err) return err;
    lfs_mdir pred;
    err = fs_pred(lfs, oldpair, &pred);
    if (err && err != LFS_ERR_NOENT) return err;
    if (!marked && !err && !pair_same(pred.pair, parent.pair)) {
      gstate_add_orphans(lfs, +1);
      marked = true;
    }
    Attr a{mktag(T_DIRSTRUCT, pid, 8), data};
    err = commit_steal(lfs, &parent, &a, 1, nullptr);
    if (err == ERR_RETRY) continue;
    if (err) return err;
    break;
  }
  if (marked) gstate_add_orphans(lfs, -1);
  for (int attempt = 0; attempt < 8; attempt++) {
    lfs_mdir pred;
    int err = fs_pred(lfs, oldpair, &pred);
    if (err == LFS_ERR_NOENT) break;
    if (err) return err;
    Attr a{mktag(pred.split ? T_HARDTAIL : T_SOFTTAIL, ID_NONE, 8), data};
    err = commit_steal(lfs, &pred, &a, 1, nullptr);
    if (err == ERR_RETRY) continue;
    return err;
  }
  // No predecessor carried the cleared mark: write it to the root.
  return marked ? commit_gstate(lfs) : 0;
}

}  // namespace

int dir_fetch(lfs_t* lfs, lfs_mdir* dir, const lfs_block_t pair[2], NameFind* find) {
  const lfs_config* cfg = lfs->cfg;
  if (pair[0] >= lfs->block_count || pair[1] >= lfs->block_count) return LFS_ERR_CORRUPT;
  // A block that cannot be read holds nothing valid (a worn block): the
  // pair stands on its other block, and only when neither holds a commit
  // is the read error the answer.
  int ioerr = 0;
  auto unreadable = [&](int err) {
    if (err != LFS_ERR_CORRUPT) ioerr = err;
  };
  uint32_t rev[2];
  for (int i = 0; i < 2; i++) {
    uint8_t b[4];
    int err = bd_read(lfs, pair[i], 0, b, 4);
    if (err) unreadable(err);
    rev[i] = err ? 0 : get_le32(b);
  }
  int first = scmp_newer(rev[1], rev[0]) ? 1 : 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    int r = (first + attempt) % 2;
    lfs_block_t blk = pair[r];
    uint8_t rb[4];
    put_le32(rb, rev[r]);
    uint32_t crc = crc32(0xffffffff, rb, 4);
    lfs_off_t off = 4;
    uint32_t ptag = 0xffffffff;
    // State of the commit being read, and of the last valid one.
    uint16_t tcount = 0;
    lfs_block_t ttail[2] = {NUL, NUL};
    bool tsplit = false;
    int tmatch = -1;
    uint32_t tinsert = 0xffff;
    bool thasfcrc = false;
    uint32_t tfcrc_size = 0, tfcrc = 0;
    lfs_mdir best{};
    best.off = 0;
    int bmatch = -1;
    uint32_t binsert = 0xffff;
    bool bhasfcrc = false;
    uint32_t bfcrc_size = 0, bfcrc = 0;
    bool clean_end = false;
    while (off + 4 <= cfg->block_size) {
      uint8_t raw[4];
      int err = bd_read(lfs, blk, off, raw, 4);
      if (err) {
        unreadable(err);
        if (err != LFS_ERR_CORRUPT) best.off = 0;
        break;
      }
      uint32_t tag = get_be32(raw) ^ ptag;
      if (!tag_valid(tag)) {
        clean_end = best.off == off;
        break;
      }
      if (off + tag_dsize(tag) > cfg->block_size) break;
      crc = crc32(crc, raw, 4);
      ptag = tag;
      if (tag_iscrc(tag)) {
        uint8_t cb[4];
        err = bd_read(lfs, blk, off + 4, cb, 4);
        if (err) {
          unreadable(err);
          if (err != LFS_ERR_CORRUPT) best.off = 0;
          break;
        }
        if (get_le32(cb) != crc) break;
        ptag ^= (tag_chunk(tag) & 1u) << 31;
        crc = 0xffffffff;
        off += tag_dsize(tag);
        best.off = off;
        best.etag = ptag;
        best.count = tcount;
        best.tail[0] = ttail[0];
        best.tail[1] = ttail[1];
        best.split = tsplit;
        bmatch = tmatch;
        binsert = tinsert;
        bhasfcrc = thasfcrc;
        bfcrc_size = tfcrc_size;
        bfcrc = tfcrc;
        thasfcrc = false;
        continue;
      }
      if (!tag_isdelete(tag)) {
        err = bd_crc(lfs, blk, off + 4, tag_size(tag), &crc);
        if (err) {
          unreadable(err);
          if (err != LFS_ERR_CORRUPT) best.off = 0;
          break;
        }
      }
      uint16_t id = tag_id(tag);
      if (tag_type1(tag) == T_NAME) {
        if (id != ID_NONE && id >= tcount) tcount = uint16_t(id + 1);
        if (find && (tag_type3(tag) & 0x780) == 0) {
          int c = name_cmp(lfs, blk, off + 4, tag_size(tag), find->name, find->len);
          if (c < 0) {
            unreadable(c);
            best.off = 0;
            break;
          }
          if (c == 0) {
            tmatch = id;
          } else {
            if (tmatch == id) tmatch = -1;
            if (c == 2 && id <= tinsert) tinsert = id;
          }
        }
      } else if (tag_type1(tag) == T_SPLICE) {
        if (tag_type3(tag) == T_CREATE) {
          tcount++;
          if (tmatch >= id) tmatch++;
          if (tinsert != 0xffff && tinsert >= id) tinsert++;
        } else if (tag_type3(tag) == T_DELETE) {
          if (tcount == 0) break;
          tcount--;
          if (tmatch == id) tmatch = -1;
          else if (tmatch > id) tmatch--;
          if (tinsert != 0xffff && tinsert > id) tinsert--;
        }
      } else if (tag_type1(tag) == T_TAIL) {
        if (tag_size(tag) < 8) break;
        uint8_t tb[8];
        err = bd_read(lfs, blk, off + 4, tb, 8);
        if (err) {
          unreadable(err);
          if (err != LFS_ERR_CORRUPT) best.off = 0;
          break;
        }
        tsplit = tag_chunk(tag) & 1;
        ttail[0] = get_le32(tb);
        ttail[1] = get_le32(tb + 4);
      } else if (tag_type3(tag) == T_FCRC) {
        if (tag_size(tag) < 8) break;
        uint8_t fb[8];
        err = bd_read(lfs, blk, off + 4, fb, 8);
        if (err) {
          unreadable(err);
          if (err != LFS_ERR_CORRUPT) best.off = 0;
          break;
        }
        tfcrc_size = get_le32(fb);
        tfcrc = get_le32(fb + 4);
        thasfcrc = true;
      }
      off += tag_dsize(tag);
    }
    if (best.off == 0) continue;
    dir->pair[0] = blk;
    dir->pair[1] = pair[(r + 1) % 2];
    dir->rev = rev[r];
    dir->off = best.off;
    dir->etag = best.etag;
    dir->count = best.count;
    dir->tail[0] = best.tail[0];
    dir->tail[1] = best.tail[1];
    dir->split = best.split;
    dir->erased = false;
    if (clean_end && bhasfcrc && dir->off % cfg->prog_size == 0 &&
        bfcrc_size <= cfg->block_size - dir->off) {
      uint32_t c = 0xffffffff;
      int err = bd_crc(lfs, blk, dir->off, bfcrc_size, &c);
      dir->erased = !err && c == bfcrc;
    }
    if (find) {
      find->match = bmatch;
      find->insert = uint16_t(std::min<uint32_t>(binsert, dir->count));
      if (gstate_hasmovehere(&lfs->gdisk, dir->pair) && tag_id(lfs->gdisk.tag) == bmatch) {
        find->match = -1;
      }
    }
    return 0;
  }
  return ioerr ? ioerr : LFS_ERR_CORRUPT;
}

int32_t dir_get(lfs_t* lfs, const lfs_mdir* dir, uint32_t mask, uint32_t want, lfs_off_t goff,
                void* buffer, lfs_size_t size, lfs_off_t* doff) {
  const uint32_t idmask = mktag(0, 0x3ff, 0);
  int32_t result = LFS_ERR_NOENT;
  auto match = [&](uint32_t tag, lfs_off_t off) -> int {
    if ((tag & mask & ~idmask) != (want & mask & ~idmask)) return 0;
    if (tag_isdelete(tag)) return 1;
    lfs_size_t tsize = tag_size(tag);
    lfs_size_t n = goff < tsize ? std::min(size, tsize - goff) : 0;
    if (buffer) {
      int e = bd_read(lfs, dir->pair[0], off + goff, buffer, n);
      if (e) return e;
      std::memset(static_cast<uint8_t*>(buffer) + n, 0, size - n);
    }
    if (doff) *doff = off;
    result = int32_t((tag & ~idmask) | (want & idmask));
    return 1;
  };
  int err = tag_id(mask) != 0
                ? walk_id(lfs, dir, tag_id(want), match)
                : walk_back(lfs, dir, match);
  return err ? err : result;
}

int dir_getgstate(lfs_t* lfs, const lfs_mdir* dir, lfs_gstate* g) {
  uint8_t b[12];
  int32_t tag = dir_get(lfs, dir, mktag(0x7ff, 0, 0), mktag(T_MOVESTATE, 0, 0), 0, b, 12);
  if (tag == LFS_ERR_NOENT) return 0;
  if (tag < 0) return tag;
  lfs_gstate d{get_le32(b), {get_le32(b + 4), get_le32(b + 8)}};
  gstate_xor(g, &d);
  return 0;
}

int dir_alloc(lfs_t* lfs, lfs_mdir* dir) {
  for (int i = 0; i < 2; i++) {
    int err = alloc(lfs, &dir->pair[(i + 1) % 2]);
    if (err) return err;
  }
  uint8_t b[4];
  // A block that cannot be read starts from revision 0: the compaction
  // into it finds it bad.
  int err = bd_read(lfs, dir->pair[0], 0, b, 4);
  dir->rev = err ? 0 : get_le32(b);
  if (lfs->cfg->block_cycles > 0) {
    dir->rev = align_up(dir->rev, (uint32_t(lfs->cfg->block_cycles) + 1) | 1);
  }
  dir->off = 4;
  dir->etag = 0xffffffff;
  dir->count = 0;
  dir->tail[0] = dir->tail[1] = NUL;
  dir->erased = false;
  dir->split = false;
  return 0;
}

int dir_commit(lfs_t* lfs, lfs_mdir* dir, const Attr* attrs, int n) {
  return commit_steal(lfs, dir, attrs, n, nullptr);
}

int commit_gstate(lfs_t* lfs) {
  for (int attempt = 0; attempt < 16; attempt++) {
    lfs_mdir root;
    int err = dir_fetch(lfs, &root, lfs->root);
    if (err) return err;
    err = dir_commit(lfs, &root, nullptr, 0);
    if (err != ERR_RETRY) return err;
  }
  return LFS_ERR_NOSPC;
}

int dir_drop(lfs_t* lfs, lfs_mdir* dir, const lfs_mdir* tail) {
  lfs_gstate steal{};
  int err = dir_getgstate(lfs, tail, &steal);
  if (err) return err;
  uint8_t data[8];
  put_le32(data, tail->tail[0]);
  put_le32(data + 4, tail->tail[1]);
  Attr a{mktag(tail->split ? T_HARDTAIL : T_SOFTTAIL, ID_NONE, 8), data};
  return commit_steal(lfs, dir, &a, 1, &steal);
}

int fs_pred(lfs_t* lfs, const lfs_block_t pair[2], lfs_mdir* pred) {
  lfs_block_t cur[2] = {0, 1};
  for (lfs_size_t i = 0; i <= lfs->block_count / 2 && !pair_isnull(cur); i++) {
    int err = dir_fetch(lfs, pred, cur);
    if (err) return err;
    if (pair_overlap(pred->tail, pair)) return 0;
    cur[0] = pred->tail[0];
    cur[1] = pred->tail[1];
  }
  return pair_isnull(cur) ? LFS_ERR_NOENT : LFS_ERR_CORRUPT;
}

int fs_parent(lfs_t* lfs, const lfs_block_t pair[2], lfs_mdir* parent, uint16_t* id,
              lfs_block_t found[2]) {
  lfs_block_t cur[2] = {0, 1};
  for (lfs_size_t i = 0; i <= lfs->block_count / 2 && !pair_isnull(cur); i++) {
    int err = dir_fetch(lfs, parent, cur);
    if (err) return err;
    for (uint16_t k = 0; k < parent->count; k++) {
      uint8_t b[8];
      int32_t tag = dir_get(lfs, parent, mktag(0x7ff, 0x3ff, 0), mktag(T_DIRSTRUCT, k, 0), 0, b, 8);
      if (tag == LFS_ERR_NOENT) continue;
      if (tag < 0) return tag;
      lfs_block_t p[2] = {get_le32(b), get_le32(b + 4)};
      if (pair_overlap(p, pair)) {
        *id = k;
        found[0] = p[0];
        found[1] = p[1];
        return 0;
      }
    }
    cur[0] = parent->tail[0];
    cur[1] = parent->tail[1];
  }
  return pair_isnull(cur) ? LFS_ERR_NOENT : LFS_ERR_CORRUPT;
}

}  // namespace lfsi
