// exFAT directory writing: entry sets for new names (first free run of
// entries, the directory grown by a zeroed cluster when it has none), removal,
// and mkdir, unlink and rename.
//
// Order on disk: clusters are taken in the bitmap before an entry points at
// them, and entries are marked unused before their clusters are freed; rename
// marks the old set unused before writing the new one, so a cut in between
// loses clusters at worst and never leaves two sets sharing them.
#include "storage/fat/exfat_internal.h"

namespace fatint {

namespace {

uint32_t clust_bytes(const fat_fs* fs) { return fs->csize * fs->ssize; }

bool bad_char(char16_t c) {
  return c < 0x20 || (c < 0x80 && std::strchr("\"*/:<>?\\|", char(c)) != nullptr);
}

// Trims trailing spaces and dots and checks the characters.
fat_result clean_name(const std::u16string& raw, std::u16string* name) {
  *name = raw;
  while (!name->empty() && (name->back() == ' ' || name->back() == '.')) name->pop_back();
  if (name->empty() || name->size() > FAT_NAME_MAX) return FR_INVALID_NAME;
  for (char16_t c : *name)
    if (bad_char(c)) return FR_INVALID_NAME;
  return FR_OK;
}

// The last cluster of a directory.
fat_result last_cluster(fat_fs* fs, const ExDir& d, uint32_t* last) {
  if (d.nofat) {
    *last = d.sclust + (d.size + clust_bytes(fs) - 1) / clust_bytes(fs) - 1;
    return FR_OK;
  }
  uint32_t c = d.sclust;
  for (uint32_t n = 0; n < fs->n_fatent; ++n) {
    uint32_t next = 0;
    fat_result r = ex_next(fs, false, 0, 0, c, &next);
    if (r != FR_OK) return r;
    if (next == 0) {
      *last = c;
      return FR_OK;
    }
    c = next;
  }
  return FR_INT_ERR;
}

// Adds a zeroed cluster to the directory and records its new size.
fat_result grow_dir(fat_fs* fs, ExDir* d) {
  const uint32_t bpc = clust_bytes(fs);
  if (d->up_index != UINT32_MAX && uint64_t(d->size) + bpc > kExMaxDirBytes) return FR_DENIED;
  uint32_t last = 0, c = 0;
  fat_result r = last_cluster(fs, *d, &last);
  if (r != FR_OK) return r;
  bool nofat = d->nofat;
  if ((r = ex_grow(fs, &nofat, d->sclust, last, &c)) != FR_OK) return r;
  if ((r = zero_cluster(fs, c)) != FR_OK) return r;
  d->nofat = nofat;
  if (d->up_index == UINT32_MAX) return FR_OK;  // the root: its chain is its size
  d->size += bpc;
  const ExDir up{d->up_sclust, d->up_nofat, d->up_size};
  uint8_t set[kExMaxSet * kEntSize];
  if ((r = ex_load_set(fs, up, d->up_index, set, 2)) != FR_OK) return r;
  const uint32_t entries = set[XF_SecCount] + 1u;
  if (set[0] != EX_FILE || entries < 2 || entries > kExMaxSet) return FR_INT_ERR;
  if ((r = ex_load_set(fs, up, d->up_index, set, entries)) != FR_OK) return r;
  uint8_t* s = set + kEntSize;
  s[XS_Flags] = uint8_t(XS_ALLOC | (nofat ? XS_NOFAT : 0));
  st64(s + XS_Size, d->size);
  st64(s + XS_Valid, d->size);
  return ex_store_set(fs, up, d->up_index, set, entries);
}

// End-of-directory entries in [from, to) (unused entries that a new set
// at to skips over) become plain unused entries, so that readers go on to
// the set. Entries in one sector: one sector write at most.
fat_result keep_reading_past(fat_fs* fs, const ExDir& d, uint32_t from, uint32_t to) {
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, d);
  for (uint32_t i = from; r == FR_OK && i < to; ++i) {
    if ((r = ex_dir_seek(&dp, i)) != FR_OK || (r = dir_load(&dp)) != FR_OK) return r;
    if (dir_ptr(&dp)[0] != EX_END) continue;
    if ((r = ex_mark_dirty(fs)) != FR_OK) return r;
    if ((r = dir_load(&dp)) != FR_OK) return r;  // marking may have moved the window
    uint8_t* e = dir_ptr(&dp);
    std::memset(e, 0, kEntSize);
    e[0] = EX_FILE & ~EX_INUSE;
    fs->wdirty = true;
  }
  return r;
}

// The first entry a new set may take: past the root's first sector when
// torn writes must stay away from it.
uint32_t first_free_index(const fat_fs* fs, const ExDir& d) {
  const bool root = d.up_index == UINT32_MAX;
  return root && fs->disk && fs->disk->tearable ? fs->ssize / kEntSize : 0;
}

// Finds n consecutive unused entries in *d, growing it when needed. The
// file and stream entries of a set never lie in two sectors: they change
// together at every sync, and a sector write is the unit a disk (or the
// block-write journal under fsfat) keeps whole across a power cut, so a
// sync leaves the old set or the new one, never a mix that fails its
// checksum. The name entries after them never change in place.
fat_result find_free(fat_fs* fs, ExDir* d, uint32_t n, uint32_t* index) {
  const uint32_t per_sector = fs->ssize / kEntSize, lowest = first_free_index(fs, *d);
  for (int round = 0; round < 4; ++round) {
    fat_dir dp;
    fat_result r = ex_dir_open(fs, &dp, *d);
    if (r != FR_OK) return r;
    uint32_t run = 0;
    for (uint32_t i = 0; i < kExMaxDirBytes / kEntSize; ++i) {
      if ((r = dir_load(&dp)) != FR_OK) return r;
      run = (dir_ptr(&dp)[0] & EX_INUSE) ? 0 : run + 1;
      const uint32_t run_start = dp.index + 1 - run;
      uint32_t start = std::max(run_start, lowest);
      if (start % per_sector == per_sector - 1) ++start;  // the last entry of a sector
      if (run > 0 && dp.index + 1 >= start + n) {
        *index = start;
        return start > run_start ? keep_reading_past(fs, *d, run_start, start) : FR_OK;
      }
      if ((r = ex_dir_next(&dp)) == FR_NO_FILE) break;
      if (r != FR_OK) return r;
    }
    if ((r = grow_dir(fs, d)) != FR_OK) return r;
  }
  return FR_INT_ERR;
}

fat_result mark_set(fat_fs* fs, const ExFound& f, bool in_use) {
  uint8_t set[kExMaxSet * kEntSize];
  std::memcpy(set, f.set, f.entries * kEntSize);
  for (uint32_t k = 0; k < f.entries; ++k) {
    uint8_t& type = set[k * kEntSize];
    type = in_use ? uint8_t(type | EX_INUSE) : uint8_t(type & ~EX_INUSE);
  }
  return ex_store_set(fs, f.parent, f.index, set, f.entries);
}

fat_result free_clusters(fat_fs* fs, const ExFound& f) {
  if (f.sclust() == 0) return FR_OK;
  if (!valid_clust(fs, f.sclust())) return FR_INT_ERR;
  const uint64_t n = (f.size() + clust_bytes(fs) - 1) / clust_bytes(fs);
  if (f.nofat() && f.sclust() + n > fs->n_fatent) return FR_INT_ERR;
  return ex_free_from(fs, f.nofat(), f.sclust(), uint32_t(n), 0);
}

fat_result dir_is_empty(fat_fs* fs, const ExFound& f) {
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, f.as_dir());
  if (r != FR_OK) return r;
  ExFound inner;
  r = ex_dir_read(&dp, &inner);
  return r == FR_NO_FILE ? FR_OK : r == FR_OK ? FR_DENIED : r;
}

}  // namespace

fat_result ex_create(fat_fs* fs, ExDir* dir, const std::u16string& raw, const uint8_t* proto,
                     uint16_t attr, ExFound* f) {
  std::u16string name;
  fat_result r = clean_name(raw, &name);
  if (r != FR_OK) return r;
  const uint32_t names = uint32_t(name.size() + kExNameChars - 1) / kExNameChars;
  f->entries = 2 + names;
  std::memset(f->set, 0, sizeof f->set);
  uint8_t* s = f->set + kEntSize;
  if (proto) {
    std::memcpy(f->set, proto, 2 * kEntSize);
  } else {
    const uint32_t t = now(fs);
    f->set[0] = EX_FILE;
    st16(f->set + XF_Attr, attr);
    st32(f->set + XF_Create, t);
    st32(f->set + XF_Modify, t);
    st32(f->set + XF_Access, t);
    s[0] = EX_STREAM;
    s[XS_Flags] = XS_ALLOC;
  }
  f->set[XF_SecCount] = uint8_t(f->entries - 1);
  s[XS_NameLen] = uint8_t(name.size());
  st16(s + XS_Hash, ex_name_hash(fs, name));
  for (uint32_t k = 0; k < names; ++k) {
    uint8_t* e = f->set + (2 + k) * kEntSize;
    e[0] = EX_NAME;
    for (uint32_t i = 0; i < kExNameChars && k * kExNameChars + i < name.size(); ++i)
      st16(e + 2 + 2 * i, name[k * kExNameChars + i]);
  }
  if ((r = find_free(fs, dir, f->entries, &f->index)) != FR_OK) return r;
  f->name = name;
  f->parent = *dir;
  return ex_store_set(fs, *dir, f->index, f->set, f->entries);
}

fat_result ex_mkdir(fat_fs* fs, const char* path) {
  ExDir dir;
  std::u16string last;
  ExFound f;
  fat_result r = ex_resolve(fs, path, &dir, &last, &f);
  if (r == FR_OK) return FR_EXIST;
  if (r != FR_NO_FILE) return r;
  std::u16string name;
  if ((r = clean_name(last, &name)) != FR_OK) return r;
  bool nofat = true;
  uint32_t c = 0;
  if ((r = ex_grow(fs, &nofat, 0, 0, &c)) != FR_OK) return r;
  if ((r = zero_cluster(fs, c)) == FR_OK) {
    uint8_t proto[2 * kEntSize] = {};
    const uint32_t t = now(fs);
    proto[0] = EX_FILE;
    st16(proto + XF_Attr, AM_DIR);
    st32(proto + XF_Create, t);
    st32(proto + XF_Modify, t);
    st32(proto + XF_Access, t);
    uint8_t* s = proto + kEntSize;
    s[0] = EX_STREAM;
    s[XS_Flags] = XS_ALLOC | XS_NOFAT;
    st32(s + XS_Clust, c);
    st64(s + XS_Size, clust_bytes(fs));
    st64(s + XS_Valid, clust_bytes(fs));
    r = ex_create(fs, &dir, name, proto, 0, &f);
  }
  if (r != FR_OK) {
    if (c) ex_set_bit(fs, c, false);
    return r;
  }
  return sync_fs(fs);
}

fat_result ex_unlink(fat_fs* fs, const char* path) {
  ExDir dir;
  std::u16string last;
  ExFound f;
  fat_result r = ex_resolve(fs, path, &dir, &last, &f);
  if (r != FR_OK) return r;
  if (f.attr() & AM_RDO) return FR_DENIED;
  if ((f.attr() & AM_DIR) && (r = dir_is_empty(fs, f)) != FR_OK) return r;
  if ((r = mark_set(fs, f, false)) != FR_OK) return r;
  if ((r = free_clusters(fs, f)) != FR_OK) return r;
  return sync_fs(fs);
}

fat_result ex_rename(fat_fs* fs, const char* old_path, const char* new_path) {
  ExDir odir, ndir;
  std::u16string oname, nname;
  ExFound of, nf;
  fat_result r = ex_resolve(fs, old_path, &odir, &oname, &of);
  if (r != FR_OK) return r;
  const bool is_dir = of.attr() & AM_DIR;
  bool loop = false;
  if ((r = ex_follow(fs, new_path, &ndir, &nname, is_dir ? of.sclust() : 0, &loop)) != FR_OK)
    return r;
  if (is_dir && loop) return FR_INVALID_NAME;  // into itself
  if (nname.empty() || nname == u"." || nname == u"..") return FR_INVALID_NAME;
  const fat_result exists = ex_resolve(fs, new_path, &ndir, &nname, &nf);
  if (exists != FR_OK && exists != FR_NO_FILE) return exists;
  if (exists == FR_OK && !(nf.parent.sclust == of.parent.sclust && nf.index == of.index))
    return FR_EXIST;
  std::u16string clean;
  if ((r = clean_name(nname, &clean)) != FR_OK) return r;
  if ((r = mark_set(fs, of, false)) != FR_OK) return r;
  uint8_t proto[2 * kEntSize];
  std::memcpy(proto, of.set, sizeof proto);
  if (!is_dir) st16(proto + XF_Attr, uint16_t(of.attr() | AM_ARC));
  if ((r = ex_create(fs, &ndir, clean, proto, 0, &nf)) != FR_OK) {
    mark_set(fs, of, true);  // keep the file under its old name
    return r;
  }
  return sync_fs(fs);
}

}  // namespace fatint
