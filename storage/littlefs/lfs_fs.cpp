// Mount, format, paths and directories of the littlefs engine, and the
// public entry points (each takes the configuration's lock).
//
// The superblock entry sits at id 0 of the pair in blocks 0 and 1; the last
// pair of the superblock chain is the root directory. Mounting walks the
// whole pair list once to find the root and add up the global state. Before
// the first change after a mount, a volume of an older minor version gets the
// current one in its superblock entry, a pending move is finished and
// orphaned pairs are unlinked (fs_forceconsistency).
#include <algorithm>
#include <cstdlib>

#include "storage/littlefs/lfs_internal.h"

using namespace lfsi;

namespace lfs_impl {

void mlist_add(lfs_t* lfs, lfs_mlist* item) {
  item->next = lfs->mlist;
  lfs->mlist = item;
}

// Walks a pointer to each link so the head needs no special case. Only the first occurrence is
// unlinked, and an item not in the list is ignored.
void mlist_remove(lfs_t* lfs, lfs_mlist* item) {
  for (lfs_mlist** p = &lfs->mlist; *p; p = &(*p)->next) {
    if (*p == item) {
      *p = item->next;
      return;
    }
  }
}

namespace {

// The length must match exactly, so "." does not match ".." or ".x". s need not end in a NUL
// because only n bytes are compared.
bool is_name(const char* s, size_t n, const char* lit) {
  return n == std::strlen(lit) && std::memcmp(s, lit, n) == 0;
}

// The head pair of the directory at (m, id); the root for ID_NONE.
int dir_head(lfs_t* lfs, const lfs_mdir* m, uint16_t id, lfs_block_t head[2]) {
  if (id == ID_NONE) {
    head[0] = lfs->root[0];
    head[1] = lfs->root[1];
    return 0;
  }
  uint8_t b[8];
  // The struct tag of a directory entry holds its head pair as two little-endian words.
  int32_t tag = dir_get(lfs, m, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, id, 0), 0, b, 8);
  // Every entry has a struct tag, so a missing one means the metadata is corrupt rather than that
  // the entry is absent.
  if (tag < 0) return tag == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : tag;
  // An entry whose struct is inline or CTZ is a file, and its data cannot be read as a pair.
  if (tag_type3(uint32_t(tag)) != T_DIRSTRUCT) return LFS_ERR_CORRUPT;
  head[0] = get_le32(b);
  head[1] = get_le32(b + 4);
  return 0;
}

int getinfo(lfs_t* lfs, const lfs_mdir* m, uint16_t id, lfs_info* info) {
  // The entry a pending on-disk move is taking away from this pair is hidden. NOENT lets
  // do_dir_read skip it, so a half-finished rename never shows the entry twice.
  if (gstate_hasmovehere(&lfs->gdisk, m->pair) && tag_id(lfs->gdisk.tag) == id) {
    return LFS_ERR_NOENT;
  }
  // The first lookup passes no buffer and only learns the name's length from the tag size.
  int32_t tag = dir_get(lfs, m, mktag(0x780, 0x3ff, 0), mktag(T_NAME, id, 0), 0, nullptr, 0);
  if (tag < 0) return tag;
  lfs_size_t nlen = tag_size(uint32_t(tag));
  // This checks the length before the second lookup copies the name into info->name, which holds
  // LFS_NAME_MAX bytes plus the NUL.
  if (nlen > LFS_NAME_MAX) return LFS_ERR_CORRUPT;
  tag = dir_get(lfs, m, mktag(0x780, 0x3ff, 0), mktag(T_NAME, id, 0), 0, info->name, nlen);
  if (tag < 0) return tag;
  info->name[nlen] = 0;
  // The type lives in the name tag, so regular files and directories differ here.
  info->type = uint8_t(tag_type3(uint32_t(tag)));
  if (info->type != LFS_TYPE_REG && info->type != LFS_TYPE_DIR) return LFS_ERR_CORRUPT;
  info->size = 0;
  uint8_t s[8];
  int32_t st = dir_get(lfs, m, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, id, 0), 0, s, 8);
  if (st < 0) return st == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : st;
  // Only files report a size: a CTZ struct stores it in its second word, and an inline struct's
  // size is its tag size. A directory's struct matches neither type, so its size stays 0.
  if (tag_type3(uint32_t(st)) == T_CTZ) info->size = get_le32(s + 4);
  if (tag_type3(uint32_t(st)) == T_INLINE) info->size = tag_size(uint32_t(st));
  return 0;
}

}  // namespace

namespace {

// Looks name up in the directory out names (out->type is a directory) and
// moves out onto its entry: 0, or NOENT with the insert place.
int path_step(lfs_t* lfs, const char* name, size_t nlen, Lookup* out) {
  lfs_block_t head[2];
  int err = dir_head(lfs, &out->m, out->id, head);
  if (err) return err;
  // During a rename, avoid holds the moved directory's head. Stepping through it means the new
  // path lies inside the directory being moved.
  if (out->avoid && pair_overlap(head, out->avoid)) return LFS_ERR_INVAL;
  NameFind find{name, lfs_size_t(nlen), -1, 0};
  err = dir_fetch(lfs, &out->m, head, &find);
  if (err) return err;
  // Names are sorted across the directory's pairs: a greater name in this
  // pair ends the search here. A name that would open the next pair goes
  // into an empty pair just before it instead (one split off to take an
  // entry too large to share a pair).
  lfs_mdir empty;
  bool after_empty = false;
  // The search moves to the next pair only while nothing has matched, the insert point lies past
  // this pair's last entry, and the directory goes on through a split tail.
  for (lfs_size_t i = 0; find.match < 0 && find.insert >= out->m.count && out->m.split; i++) {
    // Each pair takes two blocks, so a directory longer than block_count / 2 pairs must contain a
    // loop.
    if (i > lfs->block_count / 2) return LFS_ERR_CORRUPT;
    // after_empty records whether the pair just left had no entries, so it is only true when the
    // final pair was reached directly from an empty one.
    after_empty = out->m.count == 0;
    if (after_empty) empty = out->m;
    lfs_block_t tail[2] = {out->m.tail[0], out->m.tail[1]};
    err = dir_fetch(lfs, &out->m, tail, &find);
    if (err) return err;
  }
  if (find.match < 0) {
    out->id = find.insert;
    // For example, when pair A is empty and the name would become id 0 of the next pair B, it goes
    // in as id 0 of A instead.
    if (after_empty && find.insert == 0) {
      out->m = empty;
      out->id = 0;
    }
    return LFS_ERR_NOENT;
  }
  out->id = uint16_t(find.match);
  // The lookup uses size 0 because only the tag's type is wanted.
  int32_t tag = dir_get(lfs, &out->m, mktag(0x780, 0x3ff, 0), mktag(T_NAME, out->id, 0), 0,
                        nullptr, 0);
  if (tag < 0) return tag == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : tag;
  out->type = uint8_t(tag_type3(uint32_t(tag)));
  return 0;
}

int path_root(lfs_t* lfs, Lookup* out) {
  // ID_NONE marks the root itself, which has no entry. Callers test for it to refuse removing,
  // renaming or creating the root.
  out->id = ID_NONE;
  out->type = LFS_TYPE_DIR;
  return dir_fetch(lfs, &out->m, lfs->root);
}

}  // namespace

int path_find(lfs_t* lfs, const char* path, Lookup* out) {
  // name and nlen are set only when the last component is missing. Creating calls (file_open,
  // do_mkdir, do_rename) read them as the new entry's name and treat null as a missing parent.
  out->name = nullptr;
  out->nlen = 0;
  int err = path_root(lfs, out);
  if (err) return err;
  // The names passed on the way down, for going back up on "..".
  constexpr int kMaxDepth = 32;
  struct Level {
    const char* name;
    size_t len;
  } levels[kMaxDepth];
  size_t depth = 0;
  const char* name = path;
  // Each round consumes at least one character or returns, so strlen + 1 rounds are enough.
  for (size_t guard = std::strlen(path) + 1; guard > 0; guard--) {
    // Only a directory may be followed by anything, even a "/".
    if (*name == '/' && out->type != LFS_TYPE_DIR) return LFS_ERR_NOTDIR;
    name += std::strspn(name, "/");
    // Slashes only or the end of the path stop at the current entry, so "" and "/" both give the
    // root.
    if (*name == 0) return 0;
    const size_t nlen = std::strcspn(name, "/");
    const char* rest = name + nlen;
    if (out->type != LFS_TYPE_DIR) return LFS_ERR_NOTDIR;
    if (is_name(name, nlen, ".")) {
      name = rest;
      continue;
    }
    if (is_name(name, nlen, "..")) {
      // Nothing lies above the root.
      if (depth == 0 || depth > kMaxDepth) return LFS_ERR_INVAL;
      depth--;
      // The walk goes up by replaying the first depth recorded names from the root. The pairs
      // passed on the way down are not kept.
      err = path_root(lfs, out);
      for (size_t i = 0; !err && i < depth; i++) {
        err = path_step(lfs, levels[i].name, levels[i].len, out);
      }
      // A name that resolved on the way down and is now missing means the volume changed
      // underneath the lookup, which is reported as corruption.
      if (err) return err == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : err;
      name = rest;
      continue;
    }
    err = path_step(lfs, name, nlen, out);
    // For "a/b/" with b missing, name points at "b/" and nlen is 1. Callers check name[nlen] for a
    // trailing slash.
    if (err == LFS_ERR_NOENT && rest[std::strspn(rest, "/")] == 0) {
      out->name = name;
      out->nlen = lfs_size_t(nlen);
    }
    if (err) return err;
    // depth keeps counting past kMaxDepth so that ".." below that level fails instead of going to
    // the wrong directory.
    if (depth < kMaxDepth) levels[depth] = {name, nlen};
    depth++;
    name = rest;
  }
  // This is reached only if the guard runs out.
  return LFS_ERR_INVAL;
}

namespace {

int init(lfs_t* lfs, const lfs_config* cfg) {
  std::memset(lfs, 0, sizeof *lfs);
  lfs->cfg = cfg;
  // The cache size must be a multiple of both read_size and prog_size, and the block size a
  // multiple of the cache size. lock and unlock come as a pair or not at all.
  if (!cfg || !cfg->read || !cfg->prog || cfg->read_size == 0 || cfg->prog_size == 0 ||
      cfg->cache_size == 0 || cfg->lookahead_size == 0 || cfg->block_size < 128 ||
      cfg->block_cycles == 0 || cfg->cache_size % cfg->read_size != 0 ||
      cfg->cache_size % cfg->prog_size != 0 || cfg->block_size % cfg->cache_size != 0 ||
      (cfg->lock == nullptr) != (cfg->unlock == nullptr)) {
    return LFS_ERR_INVAL;
  }
  lfs->block_count = cfg->block_count;
  // A zero limit in the configuration takes the built-in maximum, and a larger one is refused
  // below.
  lfs->name_max = cfg->name_max ? cfg->name_max : LFS_NAME_MAX;
  lfs->file_max = cfg->file_max ? cfg->file_max : LFS_FILE_MAX;
  lfs->attr_max = cfg->attr_max ? cfg->attr_max : LFS_ATTR_MAX;
  if (lfs->name_max > LFS_NAME_MAX || lfs->file_max > LFS_FILE_MAX || lfs->attr_max > LFS_ATTR_MAX) {
    return LFS_ERR_INVAL;
  }
  // For example, with a 512-byte cache, attr_max 1022 and 4096-byte blocks, inline_max is 512. An
  // inline_max of -1 turns inline files off, and another nonzero value can only lower the result.
  lfs_size_t imax = std::min({cfg->cache_size, lfs->attr_max, cfg->block_size / 8});
  if (cfg->inline_max == lfs_size_t(-1)) imax = 0;
  else if (cfg->inline_max) imax = std::min(imax, cfg->inline_max);
  lfs->inline_max = imax;
  // A buffer given by the configuration is used as is. Only one allocated here sets its own flag,
  // so deinit frees only those.
  auto buf = [&](void* given, lfs_size_t size, bool* own) -> uint8_t* {
    if (given) return static_cast<uint8_t*>(given);
    *own = true;
    return static_cast<uint8_t*>(std::malloc(size));
  };
  lfs->rcache.buffer = buf(cfg->read_buffer, cfg->cache_size, &lfs->own_rbuf);
  lfs->pcache.buffer = buf(cfg->prog_buffer, cfg->cache_size, &lfs->own_pbuf);
  lfs->lookahead.buffer = buf(cfg->lookahead_buffer, cfg->lookahead_size, &lfs->own_lbuf);
  // On NOMEM, buffers already allocated stay owned, and deinit frees them: lfs_mount and
  // lfs_format both call it.
  if (!lfs->rcache.buffer || !lfs->pcache.buffer || !lfs->lookahead.buffer) return LFS_ERR_NOMEM;
  cache_zero(lfs, &lfs->rcache);
  cache_zero(lfs, &lfs->pcache);
  lfs->root[0] = lfs->root[1] = NUL;
  return 0;
}

void deinit(lfs_t* lfs) {
  if (lfs->own_rbuf) std::free(lfs->rcache.buffer);
  if (lfs->own_pbuf) std::free(lfs->pcache.buffer);
  if (lfs->own_lbuf) std::free(lfs->lookahead.buffer);
  // Clearing the pointers and flags means a second deinit frees nothing.
  lfs->rcache.buffer = lfs->pcache.buffer = lfs->lookahead.buffer = nullptr;
  lfs->own_rbuf = lfs->own_pbuf = lfs->own_lbuf = false;
}

int do_format(lfs_t* lfs, const lfs_config* cfg) {
  int err = init(lfs, cfg);
  if (err) return err;
  // The superblock needs its pair in blocks 0 and 1.
  if (lfs->block_count < 2) return LFS_ERR_INVAL;
  std::memset(lfs->lookahead.buffer, 0, cfg->lookahead_size);
  lfs->lookahead.start = 0;
  // The lookahead bitmap has one bit per block, so its window covers 8 * lookahead_size blocks,
  // capped at the block count.
  lfs->lookahead.size = std::min<lfs_block_t>(8 * cfg->lookahead_size, lfs->block_count);
  lfs->lookahead.next = 0;
  alloc_ckpoint(lfs);
  lfs_mdir root;
  err = dir_alloc(lfs, &root);
  if (err) return err;
  uint8_t sb[24];
  superblock_data(lfs, sb);
  // The name tag comes first so that the magic sits at offset 8 of the
  // block; a name tag makes its id live without a create.
  Attr attrs[2] = {{mktag(T_SUPERBLOCK, 0, 8), "littlefs"}, {mktag(T_INLINE, 0, 24), sb}};
  err = dir_commit(lfs, &root, attrs, 2);
  if (err) return err;
  // A second compaction leaves no older volume readable in the other block.
  root.erased = false;
  err = dir_commit(lfs, &root, nullptr, 0);
  if (err) return err;
  // Reading the superblock pair back makes a format that cannot be fetched fail here.
  return dir_fetch(lfs, &root, SUPER_PAIR);
}

int do_mount(lfs_t* lfs, const lfs_config* cfg) {
  int err = init(lfs, cfg);
  if (err) return err;
  // With no configured count, the loop's bound starts at the maximum until the first superblock
  // supplies the real count.
  if (lfs->block_count == 0) lfs->block_count = 0xffffffff;
  lfs_block_t cur[2] = {0, 1};
  lfs_gstate g{};
  bool sb_seen = false;
  // Without a configured count the first pair's superblock sets the bound.
  for (lfs_size_t i = 0; !pair_isnull(cur); i++) {
    if (i > lfs->block_count / 2) return LFS_ERR_CORRUPT;
    lfs_mdir dir;
    err = dir_fetch(lfs, &dir, cur);
    if (err) return err;
    lfs->seed = crc32(lfs->seed, &dir.etag, 4);
    uint8_t magic[8];
    int32_t tag = dir_get(lfs, &dir, mktag(0x7ff, 0x3ff, 0), mktag(T_SUPERBLOCK, 0, 0), 0, magic, 8);
    if (tag < 0 && tag != LFS_ERR_NOENT) return tag;
    // A pair counts as a superblock only if its id 0 tag is eight bytes long and holds the magic.
    if (tag >= 0 && tag_size(uint32_t(tag)) == 8 && std::memcmp(magic, "littlefs", 8) == 0) {
      uint8_t sb[24];
      tag = dir_get(lfs, &dir, mktag(0x7ff, 0x3ff, 0), mktag(T_INLINE, 0, 0), 0, sb, 24);
      if (tag < 0) return tag == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : tag;
      uint32_t version = get_le32(sb);
      // The major version, in the high 16 bits, must match. The minor version may be older, to be
      // raised by fs_forceconsistency, but not newer.
      if ((version >> 16) != (LFS_DISK_VERSION >> 16) || (version & 0xffff) > (LFS_DISK_VERSION & 0xffff)) {
        return LFS_ERR_INVAL;
      }
      if (get_le32(sb + 4) != cfg->block_size) return LFS_ERR_INVAL;
      lfs_size_t count = get_le32(sb + 8);
      // A configured block count must agree with the disk. A zero count adopts the disk's value.
      if (cfg->block_count && count != cfg->block_count) return LFS_ERR_INVAL;
      if (!cfg->block_count) lfs->block_count = count;
      lfs_size_t nm = get_le32(sb + 12), fm = get_le32(sb + 16), am = get_le32(sb + 20);
      // A zero limit on disk means none was recorded. A recorded limit may lower the configured
      // one but not exceed it.
      if (nm) {
        if (nm > lfs->name_max) return LFS_ERR_INVAL;
        lfs->name_max = nm;
      }
      if (fm) {
        if (fm > lfs->file_max) return LFS_ERR_INVAL;
        lfs->file_max = fm;
      }
      if (am) {
        if (am > lfs->attr_max) return LFS_ERR_INVAL;
        lfs->attr_max = am;
        lfs->inline_max = std::min(lfs->inline_max, am);
      }
      // Each superblock pair overwrites root, so the last one in the chain becomes the root.
      lfs->root[0] = dir.pair[0];
      lfs->root[1] = dir.pair[1];
      lfs->disk_version = version;
      sb_seen = true;
    } else if (i == 0) {
      return LFS_ERR_CORRUPT;
    }
    // The global state pieces of every pair are added into g, so the whole list must be walked
    // before it is known.
    err = dir_getgstate(lfs, &dir, &g);
    if (err) return err;
    cur[0] = dir.tail[0];
    cur[1] = dir.tail[1];
  }
  if (!sb_seen) return LFS_ERR_CORRUPT;
  // gdisk keeps what the disk says, for finishing a move. gstate is the working copy that later
  // commits write.
  lfs->gdisk = g;
  lfs->gstate = g;
  // Adding one raises the low nine bits, which gstate_add_orphans keeps as the orphan count, from
  // 0 to 1. The first change then runs a deorphan pass.
  if (!tag_valid(g.tag) && gstate_orphans(&g) == 0) lfs->gstate.tag += 1;
  lfs->lookahead.start = lfs->seed % lfs->block_count;
  alloc_drop(lfs);
  lfs->mounted = true;
  return 0;
}

// Unlinks the (empty, removed) directory pair from the pair list, clearing
// the orphan mark set for it.
int unlink_dir(lfs_t* lfs, const lfs_block_t pair[2]) {
  // The count goes down first: it clears the orphan mark do_remove or do_rename set for this pair.
  gstate_add_orphans(lfs, -1);
  for (int attempt = 0; attempt < 16; attempt++) {
    lfs_mdir pred, child;
    int err = fs_pred(lfs, pair, &pred);
    // Without a predecessor the pair is no longer linked, for example after an earlier attempt.
    // Only the lowered count still has to be committed.
    if (err == LFS_ERR_NOENT) return commit_gstate(lfs);
    if (err) return err;
    err = dir_fetch(lfs, &child, pair);
    if (err) return err;
    err = dir_drop(lfs, &pred, &child);
    // A retry fetches the predecessor and child again, because a split can move them.
    if (err != ERR_RETRY) return err;
  }
  return LFS_ERR_NOSPC;
}

// Runs one change: the volume is made consistent first, then attempt() runs
// until it no longer meets a pair that split under it.
template <class F>
int change(lfs_t* lfs, F&& attempt) {
  // Pending moves, orphans and version bumps are dealt with before each change, so a change never
  // builds on a half-finished one.
  int err = fs_forceconsistency(lfs);
  if (err) return err;
  for (int i = 0; i < 16; i++) {
    // Each attempt gets a fresh allocation checkpoint. Lookups are repeated inside attempt()
    // because a retried commit can move entries.
    alloc_ckpoint(lfs);
    err = attempt();
    if (err != ERR_RETRY) return err;
  }
  return LFS_ERR_NOSPC;
}

int do_remove(lfs_t* lfs, const char* path) {
  return change(lfs, [&]() -> int {
    Lookup lk;
    int err = path_find(lfs, path, &lk);
    if (err) return err;
    // The root has no entry to delete.
    if (lk.id == ID_NONE) return LFS_ERR_INVAL;
    lfs_mdir child{};
    const bool isdir = lk.type == LFS_TYPE_DIR;
    if (isdir) {
      lfs_block_t head[2];
      err = dir_head(lfs, &lk.m, lk.id, head);
      if (err) return err;
      err = dir_fetch(lfs, &child, head);
      if (err) return err;
      // split means the directory goes on into further pairs, so it is not empty even with no
      // entries here.
      if (child.count > 0 || child.split) return LFS_ERR_NOTEMPTY;
      // The pair is marked as an orphan before its entry goes. A power loss between the delete and
      // the unlink then leaves a marked orphan for the next change to unlink.
      gstate_add_orphans(lfs, +1);
    }
    Attr del{mktag(T_DELETE, lk.id, 0), nullptr};
    err = dir_commit(lfs, &lk.m, &del, 1);
    // The mark is undone so that the retried attempt's +1 does not count the pair twice.
    if (err == ERR_RETRY && isdir) gstate_add_orphans(lfs, -1);
    if (err || !isdir) return err;
    return unlink_dir(lfs, child.pair);
  });
}

int do_mkdir(lfs_t* lfs, const char* path) {
  return change(lfs, [&]() -> int {
    Lookup lk;
    int err = path_find(lfs, path, &lk);
    if (err == 0) return LFS_ERR_EXIST;
    if (err != LFS_ERR_NOENT) return err;
    // NOENT with no name means a component before the last is missing.
    if (!lk.name) return LFS_ERR_NOENT;
    if (lk.nlen > lfs->name_max) return LFS_ERR_NAMETOOLONG;
    // The new pair joins the list after the parent directory's last pair.
    lfs_mdir pred = lk.m;
    // The new pair must go after the parent directory's last pair, so split tails are followed to
    // the end.
    for (lfs_size_t i = 0; pred.split; i++) {
      if (i > lfs->block_count / 2) return LFS_ERR_CORRUPT;
      lfs_block_t tail[2] = {pred.tail[0], pred.tail[1]};
      err = dir_fetch(lfs, &pred, tail);
      if (err) return err;
    }
    lfs_mdir dir;
    err = dir_alloc(lfs, &dir);
    if (err) return err;
    uint8_t tail[8];
    put_le32(tail, pred.tail[0]);
    put_le32(tail + 4, pred.tail[1]);
    Attr ta{mktag(T_SOFTTAIL, ID_NONE, 8), tail};
    // The new pair takes over the tail of the parent's last pair, so it sits between that pair and
    // whatever followed. With a null tail, the commit carries no attribute.
    err = dir_commit(lfs, &dir, &ta, pair_isnull(pred.tail) ? 0 : 1);
    if (err) return err;
    uint8_t ptr[8];
    put_le32(ptr, dir.pair[0]);
    put_le32(ptr + 4, dir.pair[1]);
    // When the parent's last pair is the entry's own pair, one commit both links the new pair (the
    // fourth attribute) and creates the entry.
    const bool samepair = pair_same(pred.pair, lk.m.pair);
    if (!samepair) {
      // Linked before its entry exists: an orphan until the second commit.
      gstate_add_orphans(lfs, +1);
      Attr link{mktag(T_SOFTTAIL, ID_NONE, 8), ptr};
      // cwd is registered in the open list during the commit to pred. The entry's pair and id are
      // read back from it afterwards, because that commit can move them.
      lfs_mlist cwd{};
      cwd.id = lk.id;
      cwd.type = MLIST_ENTRY;
      cwd.m = lk.m;
      mlist_add(lfs, &cwd);
      err = dir_commit(lfs, &pred, &link, 1);
      mlist_remove(lfs, &cwd);
      // The count was raised for the pred commit only. Lowering it in memory lets the entry's
      // commit clear the mark on disk.
      gstate_add_orphans(lfs, -1);
      if (err) return err;
      lk.m = cwd.m;
      lk.id = cwd.id;
    }
    Attr attrs[4] = {{mktag(T_CREATE, lk.id, 0), nullptr},
                     {mktag(T_DIR, lk.id, lk.nlen), lk.name},
                     {mktag(T_DIRSTRUCT, lk.id, 8), ptr},
                     {mktag(T_SOFTTAIL, ID_NONE, 8), ptr}};
    err = dir_commit(lfs, &lk.m, attrs, samepair ? 4 : 3);
    // A linked pair whose entry was not made stays marked, so that the next
    // change unlinks it.
    if (err == ERR_RETRY && !samepair) gstate_add_orphans(lfs, +1);
    return err;
  });
}

int do_rename(lfs_t* lfs, const char* oldpath, const char* newpath) {
  return change(lfs, [&]() -> int {
    Lookup lo, ln;
    int err = path_find(lfs, oldpath, &lo);
    if (err) return err;
    if (lo.id == ID_NONE) return LFS_ERR_INVAL;
    // A directory cannot move below itself.
    lfs_block_t ohead[2];
    if (lo.type == LFS_TYPE_DIR) {
      err = dir_head(lfs, &lo.m, lo.id, ohead);
      if (err) return err;
      ln.avoid = ohead;
    }
    err = path_find(lfs, newpath, &ln);
    // NOENT is accepted only when just the last component is missing, which is the new name.
    if (err && !(err == LFS_ERR_NOENT && ln.name)) return err;
    const bool exists = err == 0;
    // The root cannot be the target.
    if (exists && ln.id == ID_NONE) return LFS_ERR_INVAL;
    const bool samepair = pair_same(lo.m.pair, ln.m.pair);
    lfs_mdir prev{};
    if (exists) {
      // Renaming an entry onto itself changes nothing.
      if (samepair && lo.id == ln.id) return 0;
      if (ln.type != lo.type) return ln.type == LFS_TYPE_DIR ? LFS_ERR_ISDIR : LFS_ERR_NOTDIR;
      if (ln.type == LFS_TYPE_DIR) {
        lfs_block_t head[2];
        err = dir_head(lfs, &ln.m, ln.id, head);
        if (err) return err;
        err = dir_fetch(lfs, &prev, head);
        if (err) return err;
        if (prev.count > 0 || prev.split) return LFS_ERR_NOTEMPTY;
      }
    } else {
      // A trailing slash is allowed only when the source is a directory.
      if (lo.type != LFS_TYPE_DIR && ln.name[ln.nlen] != 0) return LFS_ERR_NOTDIR;
      if (ln.nlen > lfs->name_max) return LFS_ERR_NAMETOOLONG;
    }
    char nbuf[LFS_NAME_MAX + 1];
    // path_find leaves name null for an existing target, so the target's stored name is copied
    // into nbuf and used instead. Only nlen bytes are read, so nbuf needs no NUL.
    if (exists) {
      lfs_info info;
      err = getinfo(lfs, &ln.m, ln.id, &info);
      if (err) return err;
      std::memcpy(nbuf, info.name, std::strlen(info.name));
      ln.name = nbuf;
      ln.nlen = lfs_size_t(std::strlen(info.name));
    }
    lfs_off_t soff = 0;
    // The source's struct is not read here. Its block and offset let the commit copy it from the
    // old entry.
    int32_t stag = dir_get(lfs, &lo.m, mktag(0x700, 0x3ff, 0), mktag(T_STRUCT, lo.id, 0), 0,
                           nullptr, 0, &soff);
    if (stag < 0) return stag == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : stag;
    const lfs_block_t sblock = lo.m.pair[0];
    // A directory that gets replaced is marked as an orphan until unlink_dir removes it from the
    // list.
    if (exists && ln.type == LFS_TYPE_DIR) gstate_add_orphans(lfs, +1);

    Attr attrs[6];
    int n = 0;
    uint16_t nid = ln.id;
    if (samepair) {
      attrs[n++] = {mktag(T_DELETE, lo.id, 0), nullptr};
      // Deleting lo.id in the same commit shifts later ids down by one. For example, with lo.id 2
      // and ln.id 5, the new entry goes in at 4.
      if (nid > lo.id) nid--;
    } else {
      // Across pairs, the pending move rides in the new entry's commit. If power fails before the
      // old entry is deleted, fs_forceconsistency deletes it from gdisk.
      gstate_setmove(lfs, lo.id, lo.m.pair);
    }
    if (exists) attrs[n++] = {mktag(T_DELETE, nid, 0), nullptr};
    attrs[n++] = {mktag(T_CREATE, nid, 0), nullptr};
    attrs[n++] = {mktag(lo.type, nid, ln.nlen), ln.name};
    // The source's struct tag keeps its type and size but takes the new id.
    attrs[n++] = {(uint32_t(stag) & ~mktag(0, 0x3ff, 0)) | mktag(0, nid, 0), nullptr, sblock, soff};
    // This attribute carries the source pair and id, from which the commit copies the user
    // attributes.
    attrs[n++] = {mktag(T_USERATTR, nid, 0), nullptr, NUL, 0, &lo.m, lo.id};

    // src follows the old entry through the commit. Its id can shift, or become ID_NONE if the
    // entry vanished.
    lfs_mlist src{};
    src.id = lo.id;
    src.type = MLIST_ENTRY;
    src.m = lo.m;
    mlist_add(lfs, &src);
    err = dir_commit(lfs, &ln.m, attrs, n);
    mlist_remove(lfs, &src);
    if (err == ERR_RETRY) {
      // On a retry the in-memory move and orphan mark are undone, so the next attempt sets them
      // again from scratch.
      if (!samepair) gstate_setmove(lfs, ID_NONE, nullptr);
      if (exists && ln.type == LFS_TYPE_DIR) gstate_add_orphans(lfs, -1);
      return err;
    }
    if (err) return err;
    if (!samepair) {
      // The move is cleared before the delete, so the delete's commit also clears it on disk.
      gstate_setmove(lfs, ID_NONE, nullptr);
      if (src.id == ID_NONE) return LFS_ERR_CORRUPT;
      Attr del{mktag(T_DELETE, src.id, 0), nullptr};
      for (int a = 0; a < 16; a++) {
        // Each try commits into a fresh copy of the old entry's pair.
        lfs_mdir m = src.m;
        err = dir_commit(lfs, &m, &del, 1);
        if (err != ERR_RETRY) break;
      }
      if (err) return err;
    }
    if (exists && ln.type == LFS_TYPE_DIR) return unlink_dir(lfs, prev.pair);
    return 0;
  });
}

// The entry holding a path's attributes: the root's live on the superblock
// entry.
int attr_entry(lfs_t* lfs, const char* path, Lookup* lk) {
  int err = path_find(lfs, path, lk);
  if (err) return err;
  // The root has no entry of its own, so its attributes live on the superblock entry, id 0 of the
  // root pair.
  if (lk->id == ID_NONE) {
    lk->id = 0;
    return dir_fetch(lfs, &lk->m, lfs->root);
  }
  return 0;
}

lfs_ssize_t do_getattr(lfs_t* lfs, const char* path, uint8_t type, void* buffer, lfs_size_t size) {
  Lookup lk;
  int err = attr_entry(lfs, path, &lk);
  if (err) return err;
  // The mask matches the exact attribute type. At most attr_max bytes are copied, but the stored
  // size is returned, which can exceed what was copied.
  int32_t tag = dir_get(lfs, &lk.m, mktag(0x7ff, 0x3ff, 0), mktag(T_USERATTR + type, lk.id, 0), 0,
                        buffer, std::min(size, lfs->attr_max));
  if (tag == LFS_ERR_NOENT) return LFS_ERR_NOATTR;
  return tag < 0 ? tag : lfs_ssize_t(tag_size(uint32_t(tag)));
}

// Sets (buffer non-null) or removes an attribute.
int do_setattr(lfs_t* lfs, const char* path, uint8_t type, const void* buffer, lfs_size_t size) {
  // This is checked before change(), so an oversized attribute does no consistency work.
  if (buffer && size > lfs->attr_max) return LFS_ERR_NOSPC;
  return change(lfs, [&]() -> int {
    Lookup lk;
    int err = attr_entry(lfs, path, &lk);
    if (err) return err;
    // Size 0x3ff in the tag removes the attribute. Only lfs_removeattr passes a null buffer.
    Attr a{mktag(T_USERATTR + type, lk.id, buffer ? size : 0x3ff), buffer};
    return dir_commit(lfs, &lk.m, &a, 1);
  });
}

int do_stat(lfs_t* lfs, const char* path, lfs_info* info) {
  Lookup lk;
  int err = path_find(lfs, path, &lk);
  if (err) return err;
  if (lk.id == ID_NONE) {
    info->type = LFS_TYPE_DIR;
    info->size = 0;
    // The root is described without reading an entry.
    std::strcpy(info->name, "/");
    return 0;
  }
  return getinfo(lfs, &lk.m, lk.id, info);
}

int do_dir_open(lfs_t* lfs, lfs_dir_t* dir, const char* path) {
  Lookup lk;
  int err = path_find(lfs, path, &lk);
  if (err) return err;
  if (lk.type != LFS_TYPE_DIR) return LFS_ERR_NOTDIR;
  err = dir_head(lfs, &lk.m, lk.id, dir->head);
  if (err) return err;
  err = dir_fetch(lfs, &dir->link.m, dir->head);
  if (err) return err;
  // Reading starts at id 0 of the head pair. The handle is registered so commits can see it.
  dir->link.id = 0;
  dir->link.type = LFS_TYPE_DIR;
  dir->pos = 0;
  mlist_add(lfs, &dir->link);
  return 0;
}

int do_dir_read(lfs_t* lfs, lfs_dir_t* dir, lfs_info* info) {
  std::memset(info, 0, sizeof *info);
  // The first two reads are made up for "." and "..", so positions 0 and 1 never touch the disk.
  if (dir->pos < 2) {
    info->type = LFS_TYPE_DIR;
    std::strcpy(info->name, dir->pos == 0 ? "." : "..");
    dir->pos++;
    return 1;
  }
  // A pair holds at most 0x3ff ids, and there are at most block_count / 2 + 1 pairs, so more
  // rounds than that mean a loop.
  for (lfs_size_t guard = 0; guard < 0x3ff * (lfs->block_count / 2 + 1); guard++) {
    if (dir->link.id >= dir->link.m.count) {
      // The directory ends with the last pair that has no split tail.
      if (!dir->link.m.split) return 0;
      lfs_block_t tail[2] = {dir->link.m.tail[0], dir->link.m.tail[1]};
      int err = dir_fetch(lfs, &dir->link.m, tail);
      if (err) return err;
      dir->link.id = 0;
      continue;
    }
    int err = getinfo(lfs, &dir->link.m, dir->link.id, info);
    dir->link.id++;
    // Hidden entries, such as one being moved, are skipped, but the id still moves on.
    if (err == LFS_ERR_NOENT) continue;
    if (err) return err;
    // pos counts only entries handed out, which is what lfs_dir_tell returns.
    dir->pos++;
    return 1;
  }
  return LFS_ERR_CORRUPT;
}

int do_dir_rewind(lfs_t* lfs, lfs_dir_t* dir) {
  int err = dir_fetch(lfs, &dir->link.m, dir->head);
  if (err) return err;
  dir->link.id = 0;
  dir->pos = 0;
  return 0;
}

// Positions count the entries read, "." and ".." included: seeking reads
// from the start again up to the position.
int do_dir_seek(lfs_t* lfs, lfs_dir_t* dir, lfs_off_t off) {
  int err = do_dir_rewind(lfs, dir);
  // Bounded: every round moves pos on by one or ends.
  while (!err && dir->pos < off) {
    lfs_info info;
    const int r = do_dir_read(lfs, dir, &info);
    // When the directory ends before off, the seek returns 0 with pos short of off. Read errors
    // are returned.
    if (r <= 0) return r;
  }
  return err;
}

int count_block(void* ctx, lfs_block_t) {
  // This is called once per block fs_traverse visits, so lfs_fs_size reports their count.
  ++*static_cast<lfs_size_t*>(ctx);
  return 0;
}

// Unlinks pairs no directory points at, and repoints tails at relocated pairs.
int deorphan(lfs_t* lfs) {
  lfs_mdir pdir;
  // The walk starts at the superblock pair and follows every tail through the whole pair list.
  int err = dir_fetch(lfs, &pdir, SUPER_PAIR);
  if (err) return err;
  for (lfs_size_t i = 0; i <= lfs->block_count; i++) {
    if (pair_isnull(pdir.tail)) return 0;
    // Behind a split tail lies the same directory's next pair. Only a plain tail leads to a
    // directory head, which some entry must point at.
    if (!pdir.split) {
      lfs_mdir parent;
      uint16_t pid;
      lfs_block_t found[2];
      err = fs_parent(lfs, pdir.tail, &parent, &pid, found);
      if (err && err != LFS_ERR_NOENT) return err;
      // No entry points at the head, so the pair is dropped from the list. pdir is fetched again,
      // and its new tail is checked on the next round.
      if (err == LFS_ERR_NOENT) {
        lfs_mdir orphan;
        err = dir_fetch(lfs, &orphan, pdir.tail);
        if (err) return err;
        lfs_block_t at[2] = {pdir.pair[0], pdir.pair[1]};
        err = dir_drop(lfs, &pdir, &orphan);
        if (err && err != ERR_RETRY) return err;
        err = dir_fetch(lfs, &pdir, at);
        if (err) return err;
        continue;
      }
      // The parent points at another pair. The directory was relocated, so the tail is repointed
      // to where the parent's entry now points.
      if (!pair_same(found, pdir.tail)) {
        uint8_t d[8];
        put_le32(d, found[0]);
        put_le32(d + 4, found[1]);
        Attr a{mktag(T_SOFTTAIL, ID_NONE, 8), d};
        lfs_block_t at[2] = {pdir.pair[0], pdir.pair[1]};
        err = dir_commit(lfs, &pdir, &a, 1);
        if (err && err != ERR_RETRY) return err;
        err = dir_fetch(lfs, &pdir, at);
        if (err) return err;
        continue;
      }
    }
    lfs_block_t tail[2] = {pdir.tail[0], pdir.tail[1]};
    err = dir_fetch(lfs, &pdir, tail);
    if (err) return err;
  }
  return LFS_ERR_CORRUPT;
}

}  // namespace
}  // namespace lfs_impl

namespace lfsi {

void gstate_add_orphans(lfs_t* lfs, int n) {
  // The count is kept in nine bits and wraps. For example, 3 orphans plus 2 gives 5.
  uint32_t count = uint32_t(int(gstate_orphans(&lfs->gstate)) + n) & 0x1ff;
  // This replaces the low nine bits and clears the top bit, then sets the top bit again whenever
  // the count is nonzero.
  uint32_t tag = (lfs->gstate.tag & ~0x1ffu & 0x7fffffff) | count;
  if (count) tag |= 0x80000000u;
  lfs->gstate.tag = tag;
}

void gstate_setmove(lfs_t* lfs, uint16_t id, const lfs_block_t pair[2]) {
  // The top bit and the low ten bits, the orphan count among them, are kept. Only the move part
  // changes.
  uint32_t keep = lfs->gstate.tag & (0x80000000u | 0x3ffu);
  if (id == ID_NONE) {
    lfs->gstate.tag = keep;
    lfs->gstate.pair[0] = lfs->gstate.pair[1] = 0;
  } else {
    lfs->gstate.tag = keep | mktag(T_DELETE, id, 0);
    lfs->gstate.pair[0] = pair[0];
    lfs->gstate.pair[1] = pair[1];
  }
}

int fs_forceconsistency(lfs_t* lfs) {
  alloc_ckpoint(lfs);
  // disk_version is raised before the commit so that superblock_commit writes the new version. It
  // is restored on failure, so the next change tries again.
  if (lfs->disk_version < LFS_DISK_VERSION) {
    // An older minor version is raised with the volume's first commit.
    const uint32_t found = lfs->disk_version;
    lfs->disk_version = LFS_DISK_VERSION;
    int err = superblock_commit(lfs);
    if (err) {
      lfs->disk_version = found;
      return err;
    }
  }
  // The move recorded on disk means a rename's new entry exists and its old entry still has to be
  // deleted.
  if (gstate_hasmove(&lfs->gdisk)) {
    lfs_mdir m;
    int err = dir_fetch(lfs, &m, lfs->gdisk.pair);
    if (err) return err;
    uint16_t id = tag_id(lfs->gdisk.tag);
    // The move is cleared in the working state first, so the delete's commit writes it as
    // finished.
    gstate_setmove(lfs, ID_NONE, nullptr);
    Attr del{mktag(T_DELETE, id, 0), nullptr};
    // An id beyond the pair's count is already gone. The commit then carries no attribute and only
    // writes the cleared move.
    err = dir_commit(lfs, &m, &del, id < m.count ? 1 : 0);
    if (err) return err;
  }
  if (gstate_orphans(&lfs->gstate) || !tag_valid(lfs->gdisk.tag)) {
    alloc_ckpoint(lfs);
    int err = lfs_impl::deorphan(lfs);
    if (err) return err;
    // After the pass, no orphans are left, so the count drops to zero and is committed.
    gstate_add_orphans(lfs, -int(gstate_orphans(&lfs->gstate)));
    err = commit_gstate(lfs);
    if (err) return err;
  }
  return 0;
}

}  // namespace lfsi

// ---- public entry points ----


int lfs_format(lfs_t* lfs, const lfs_config* config) {
  Locked l(config);
  int err = lfs_impl::do_format(lfs, config);
  // Formatting leaves nothing mounted: the buffers are always released, whether or not it
  // succeeded.
  lfs_impl::deinit(lfs);
  return err;
}

int lfs_mount(lfs_t* lfs, const lfs_config* config) {
  Locked l(config);
  int err = lfs_impl::do_mount(lfs, config);
  // A failed mount releases what init allocated. A successful one keeps the buffers until
  // lfs_unmount.
  if (err) lfs_impl::deinit(lfs);
  return err;
}

int lfs_unmount(lfs_t* lfs) {
  Locked l(lfs->cfg);
  // Unmounting only frees buffers and writes nothing, so files must be closed or synced first to
  // keep their changes.
  lfs_impl::deinit(lfs);
  lfs->mounted = false;
  return 0;
}

int lfs_remove(lfs_t* lfs, const char* path) {
  Locked l(lfs->cfg);
  return lfs_impl::do_remove(lfs, path);
}

int lfs_rename(lfs_t* lfs, const char* oldpath, const char* newpath) {
  Locked l(lfs->cfg);
  return lfs_impl::do_rename(lfs, oldpath, newpath);
}

int lfs_stat(lfs_t* lfs, const char* path, lfs_info* info) {
  Locked l(lfs->cfg);
  return lfs_impl::do_stat(lfs, path, info);
}

lfs_ssize_t lfs_getattr(lfs_t* lfs, const char* path, uint8_t type, void* buffer, lfs_size_t size) {
  Locked l(lfs->cfg);
  return lfs_impl::do_getattr(lfs, path, type, buffer, size);
}

int lfs_setattr(lfs_t* lfs, const char* path, uint8_t type, const void* buffer, lfs_size_t size) {
  Locked l(lfs->cfg);
  static const uint8_t empty = 0;
  // A null buffer here sets an empty attribute rather than removing one. Only lfs_removeattr
  // removes.
  return lfs_impl::do_setattr(lfs, path, type, buffer ? buffer : &empty, size);
}

int lfs_removeattr(lfs_t* lfs, const char* path, uint8_t type) {
  Locked l(lfs->cfg);
  return lfs_impl::do_setattr(lfs, path, type, nullptr, 0);
}

lfs_ssize_t lfs_fs_size(lfs_t* lfs) {
  Locked l(lfs->cfg);
  lfs_size_t n = 0;
  // An error from the traversal is returned in place of a count.
  int err = fs_traverse(lfs, lfs_impl::count_block, &n);
  return err ? err : lfs_ssize_t(n);
}

int lfs_fs_stat(lfs_t* lfs, lfs_fsinfo* info) {
  Locked l(lfs->cfg);
  info->disk_version = lfs->disk_version;
  info->block_size = lfs->cfg->block_size;
  info->block_count = lfs->block_count;
  info->name_max = lfs->name_max;
  info->file_max = lfs->file_max;
  info->attr_max = lfs->attr_max;
  return 0;
}

int lfs_mkdir(lfs_t* lfs, const char* path) {
  Locked l(lfs->cfg);
  return lfs_impl::do_mkdir(lfs, path);
}

int lfs_dir_open(lfs_t* lfs, lfs_dir_t* dir, const char* path) {
  Locked l(lfs->cfg);
  return lfs_impl::do_dir_open(lfs, dir, path);
}

int lfs_dir_close(lfs_t* lfs, lfs_dir_t* dir) {
  Locked l(lfs->cfg);
  // Closing a directory writes nothing. It only leaves the open list.
  lfs_impl::mlist_remove(lfs, &dir->link);
  return 0;
}

int lfs_dir_read(lfs_t* lfs, lfs_dir_t* dir, lfs_info* info) {
  Locked l(lfs->cfg);
  return lfs_impl::do_dir_read(lfs, dir, info);
}

int lfs_dir_rewind(lfs_t* lfs, lfs_dir_t* dir) {
  Locked l(lfs->cfg);
  return lfs_impl::do_dir_rewind(lfs, dir);
}

lfs_soff_t lfs_dir_tell(lfs_t* lfs, lfs_dir_t* dir) {
  Locked l(lfs->cfg);
  // This is the number of entries read since the last rewind, "." and ".." included, which
  // do_dir_seek replays.
  return lfs_soff_t(dir->pos);
}

int lfs_dir_seek(lfs_t* lfs, lfs_dir_t* dir, lfs_off_t off) {
  Locked l(lfs->cfg);
  return lfs_impl::do_dir_seek(lfs, dir, off);
}

int lfs_file_open(lfs_t* lfs, lfs_file_t* file, const char* path, int flags) {
  Locked l(lfs->cfg);
  return lfs_impl::file_open(lfs, file, path, flags, nullptr);
}

int lfs_file_opencfg(lfs_t* lfs, lfs_file_t* file, const char* path, int flags,
                     const lfs_file_config* cfg) {
  Locked l(lfs->cfg);
  return lfs_impl::file_open(lfs, file, path, flags, cfg);
}

int lfs_file_close(lfs_t* lfs, lfs_file_t* file) {
  Locked l(lfs->cfg);
  return lfs_impl::file_close(lfs, file);
}

int lfs_file_sync(lfs_t* lfs, lfs_file_t* file) {
  Locked l(lfs->cfg);
  return lfs_impl::file_sync(lfs, file);
}

lfs_ssize_t lfs_file_read(lfs_t* lfs, lfs_file_t* file, void* buffer, lfs_size_t size) {
  Locked l(lfs->cfg);
  return lfs_impl::file_read(lfs, file, buffer, size);
}

lfs_ssize_t lfs_file_write(lfs_t* lfs, lfs_file_t* file, const void* buffer, lfs_size_t size) {
  Locked l(lfs->cfg);
  return lfs_impl::file_write(lfs, file, buffer, size);
}

lfs_soff_t lfs_file_seek(lfs_t* lfs, lfs_file_t* file, lfs_soff_t off, int whence) {
  Locked l(lfs->cfg);
  return lfs_impl::file_seek(lfs, file, off, whence);
}

int lfs_file_truncate(lfs_t* lfs, lfs_file_t* file, lfs_off_t size) {
  Locked l(lfs->cfg);
  return lfs_impl::file_truncate(lfs, file, size);
}

lfs_soff_t lfs_file_tell(lfs_t* lfs, lfs_file_t* file) {
  Locked l(lfs->cfg);
  return lfs_soff_t(file->pos);
}

int lfs_file_rewind(lfs_t* lfs, lfs_file_t* file) {
  // No lock is taken here because lfs_file_seek takes it.
  lfs_soff_t r = lfs_file_seek(lfs, file, 0, LFS_SEEK_SET);
  return r < 0 ? int(r) : 0;
}

lfs_soff_t lfs_file_size(lfs_t* lfs, lfs_file_t* file) {
  Locked l(lfs->cfg);
  // While writing, a position past the last flushed size counts as the end, as in file_size_now.
  return lfs_soff_t((file->flags & F_WRITING) ? std::max(file->pos, file->ctz.size)
                                               : file->ctz.size);
}

int lfs_file_flush(lfs_t* lfs, lfs_file_t* file) {
  Locked l(lfs->cfg);
  // Flushing writes the pending chain and points the handle at it but commits nothing. The
  // directory entry changes only on sync or close.
  return file_flush(lfs, file);
}
