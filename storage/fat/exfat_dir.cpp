// exFAT directories: the cursor (contiguous or chained clusters, bounded by
// the directory's size, the root by the volume's cluster count), entry sets
// read with their checks (checksum, stream and name entries, name length),
// look-up by name hash and up-cased name, path walks, and the read-only calls.
// A set that fails a check is skipped like an unknown entry.
#include "storage/fat/exfat_internal.h"

namespace fatint {

namespace {

// Entries per cluster: sectors per cluster times entries per sector; with 16 entries per sector, a
// cluster of 8 sectors holds 128.
uint32_t per_clust(const fat_fs* fs) { return fs->csize * (fs->ssize / kEntSize); }

// The clusters that cover dp->size, rounded up: a size of 4097 with 4096-byte clusters gives 2,
// and a size of 0 gives 0.
uint32_t run_count(const fat_fs* fs, const fat_dir* dp) {
  const uint32_t bpc = fs->csize * fs->ssize;
  return (dp->size + bpc - 1) / bpc;
}

// The entry limit of the directory under the cursor.
uint32_t max_entries(const fat_dir* dp) {
  // Only the root may be opened with size 0 (see ex_dir_open), so it is bounded by kExMaxDirBytes
  // instead of a recorded size.
  const uint32_t bytes = dp->size ? dp->size : kExMaxDirBytes;
  return bytes / kEntSize;
}

// Names match when they have the same length and every character is equal after mapping through
// the volume's up-case table.
bool same(const fat_fs* fs, const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ex_upcase(fs, a[i]) != ex_upcase(fs, b[i])) return false;
  return true;
}

// Checks a gathered set and takes its name; false when it is no valid file set.
bool parse_set(ExFound* f) {
  const uint8_t* s = f->stream();
  // The second entry must be a stream entry, and the checksum over all gathered entries must equal
  // the one stored in the file entry.
  if (s[0] != EX_STREAM || ex_set_checksum(f->set, f->entries) != ld16(f->set + XF_SetSum))
    return false;
  const uint32_t len = s[XS_NameLen];
  // Name entries needed, rounded up: with 15 characters per entry, a 20-character name needs 2, so
  // the set must have at least 4 entries.
  const uint32_t names = (len + kExNameChars - 1) / kExNameChars;
  if (len == 0 || 2 + names > f->entries) return false;
  f->name.clear();
  for (uint32_t k = 0; k < names; ++k) {
    const uint8_t* e = f->set + (2 + k) * kEntSize;
    if (e[0] != EX_NAME) return false;
    // The last name entry is read only up to the stream's name length; its remaining slots are
    // ignored.
    for (uint32_t i = 0; i < kExNameChars && f->name.size() < len; ++i)
      f->name.push_back(char16_t(ld16(e + 2 + 2 * i)));
  }
  // The top three type bits mark an in-use, secondary, benign entry; anything else after the names
  // rejects the set.
  for (uint32_t k = 2 + names; k < f->entries; ++k)  // further entries must be benign secondaries
    if ((f->set[k * kEntSize] & 0xE0) != 0xE0) return false;
  return true;
}

fat_result find(fat_fs* fs, const ExDir& d, const std::u16string& name, ExFound* f) {
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, d);
  if (r != FR_OK) return r;
  const uint16_t hash = ex_name_hash(fs, name);
  for (uint32_t n = 0; n < kExMaxDirBytes / kEntSize; ++n) {
    // FR_NO_FILE from the read is passed on as not found; FR_INT_ERR below is reached only when
    // the entry bound runs out.
    if ((r = ex_dir_read(&dp, f)) != FR_OK) return r;
    // The stored name hash filters candidates only when the flag is clear; when it is set, every
    // set goes to the full up-cased comparison.
    if (!fs->ex_foreign_upcase && ld16(f->stream() + XS_Hash) != hash) continue;
    if (same(fs, f->name, name)) {
      f->parent = d;
      return FR_OK;
    }
  }
  return FR_INT_ERR;
}

// Copies entries of the set at index in dir to or from set.
fat_result move_set(fat_fs* fs, const ExDir& dir, uint32_t index, uint8_t* set, uint32_t entries,
                    bool store) {
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, dir);
  if (r != FR_OK || (r = ex_dir_seek(&dp, index)) != FR_OK) return r;
  for (uint32_t k = 0; k < entries; ++k) {
    // The cursor advances only from the second entry on; running off the directory inside a set
    // that should be there is an internal error.
    if (k && (r = ex_dir_next(&dp)) != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
    if ((r = dir_load(&dp)) != FR_OK) return r;
    if (store) {
      std::memcpy(dir_ptr(&dp), set + k * kEntSize, kEntSize);
      fs->wdirty = true;
    } else {
      std::memcpy(set + k * kEntSize, dir_ptr(&dp), kEntSize);
    }
  }
  return FR_OK;
}

}  // namespace

fat_result ex_dir_open(fat_fs* fs, fat_dir* dp, const ExDir& d) {
  // The cluster and size are checked before *dp is touched, so a rejected call leaves the cursor
  // as it was.
  if (!valid_clust(fs, d.sclust) || d.size > kExMaxDirBytes) return FR_INT_ERR;
  *dp = fat_dir{};
  dp->fs = fs;
  dp->id = fs->id;
  dp->sclust = d.sclust;
  dp->nofat = d.nofat;
  dp->size = d.size;
  if (d.sclust != fs->root_clust && d.size == 0) return FR_INT_ERR;  // a directory has a cluster
  // A contiguous directory's whole run must end inside the volume before any cluster of it is
  // read.
  if (d.nofat && uint64_t(d.sclust) + run_count(fs, dp) > fs->n_fatent) return FR_INT_ERR;
  return ex_dir_seek(dp, 0);
}

fat_result ex_dir_seek(fat_dir* dp, uint32_t index) {
  fat_fs* fs = dp->fs;
  if (index >= max_entries(dp)) return FR_INT_ERR;
  const uint32_t pc = per_clust(fs);
  uint32_t c = dp->sclust;
  // Seeking hops index / pc clusters from the start: with pc 128, index 300 takes 2 hops and lands
  // in sector (300 % 128) / 16 = 2 of that cluster when a sector holds 16 entries.
  if (index / pc >= fs->n_fatent - 2) return FR_INT_ERR;
  for (uint32_t n = index / pc; n > 0; --n) {
    fat_result r = ex_next(fs, dp->nofat, dp->sclust, run_count(fs, dp), c, &c);
    if (r != FR_OK) return r;
    if (c == 0) return FR_INT_ERR;
  }
  dp->index = index;
  dp->clust = c;
  dp->sect = clust2sect(fs, c) + index % pc / (fs->ssize / kEntSize);
  return FR_OK;
}

fat_result ex_dir_next(fat_dir* dp) {
  fat_fs* fs = dp->fs;
  const uint32_t idx = dp->index + 1, pc = per_clust(fs);
  // A sector of 0 marks a cursor already at its end; it stays there, so every later call also
  // returns FR_NO_FILE.
  if (dp->sect == 0) return FR_NO_FILE;
  if (idx >= max_entries(dp) || idx / pc >= fs->n_fatent - 2) {
    dp->sect = 0;
    return FR_NO_FILE;
  }
  // Crossing a cluster boundary asks ex_next for the following cluster; crossing only a sector
  // boundary steps to the next sector.
  if (idx % pc == 0) {
    uint32_t next = 0;
    fat_result r = ex_next(fs, dp->nofat, dp->sclust, run_count(fs, dp), dp->clust, &next);
    if (r != FR_OK) return r;
    if (next == 0) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    dp->clust = next;
    dp->sect = clust2sect(fs, next);
  } else if (idx % (fs->ssize / kEntSize) == 0) {
    ++dp->sect;
  }
  dp->index = idx;
  return FR_OK;
}

fat_result ex_dir_read(fat_dir* dp, ExFound* f) {
  fat_result r;
  for (uint32_t n = 0; n < kExMaxDirBytes / kEntSize; ++n) {
    if (dp->sect == 0) return FR_NO_FILE;
    if ((r = dir_load(dp)) != FR_OK) return r;
    const uint8_t* e = dir_ptr(dp);
    if (e[0] == EX_END) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    // A set needs at least a stream and a name entry, and must fit the kExMaxSet entries of
    // f->set.
    if (e[0] == EX_FILE && e[XF_SecCount] >= 2 && e[XF_SecCount] < kExMaxSet) {
      f->entries = e[XF_SecCount] + 1u;
      f->index = dp->index;
      f->parent.sclust = dp->sclust;
      f->parent.nofat = dp->nofat;
      f->parent.size = dp->size;
      std::memcpy(f->set, e, kEntSize);
      uint32_t k = 1;
      for (; k < f->entries; ++k) {
        if ((r = ex_dir_next(dp)) == FR_NO_FILE) return r;
        if (r != FR_OK || (r = dir_load(dp)) != FR_OK) return r;
        const uint8_t* s = dir_ptr(dp);
        if ((s[0] & 0xC0) != 0xC0) break;  // not an in-use secondary entry: the set is cut short
        std::memcpy(f->set + k * kEntSize, s, kEntSize);
      }
      if (k == f->entries && parse_set(f)) {
        // The cursor moves past the set; if the directory ends there, this set is still returned
        // and the next read gets FR_NO_FILE.
        r = ex_dir_next(dp);
        return r == FR_NO_FILE ? FR_OK : r;
      }
      // Without advancing, the entry that cut the set short is tried again as a possible start; a
      // full set that failed parse_set falls through and is stepped past.
      if (k < f->entries) continue;  // look at the entry that broke the set again
    }
    if ((r = ex_dir_next(dp)) != FR_OK) return r;
  }
  return FR_INT_ERR;
}

fat_result ex_follow(fat_fs* fs, const char* path, ExDir* dir, std::u16string* last,
                     uint32_t watch, bool* passed) {
  *dir = ExDir{fs->root_clust, false, 0};
  // passed reports whether the walk entered the watch cluster, including the root itself;
  // ex_rename uses it to refuse moving a directory into itself.
  if (passed) *passed = watch == fs->root_clust;
  last->clear();
  const char* p = path;
  // Depth is capped at 4096 components, so a path that never ends is rejected as an invalid name.
  for (uint32_t depth = 0; depth < 4096; ++depth) {
    while (*p == '/' || *p == '\\') ++p;
    const char* end = p;
    while (*end && *end != '/' && *end != '\\') ++end;
    const char* after = end;
    while (*after == '/' || *after == '\\') ++after;
    if (!utf8_to_utf16(p, size_t(end - p), last) || last->size() > FAT_NAME_MAX)
      return FR_INVALID_NAME;
    // The final component is not looked up: *dir is its parent and *last holds its name, and
    // trailing separators are ignored.
    if (*after == 0) return FR_OK;
    p = after;
    if (*last == u".") continue;
    ExFound f;
    fat_result r = find(fs, *dir, *last, &f);
    // A missing intermediate component is reported as a missing path, not a missing file.
    if (r == FR_NO_FILE) return FR_NO_PATH;
    if (r != FR_OK) return r;
    if (!(f.attr() & AM_DIR)) return FR_NO_PATH;
    *dir = f.as_dir();
    if (passed && dir->sclust == watch) *passed = true;
  }
  return FR_INVALID_NAME;
}

fat_result ex_resolve(fat_fs* fs, const char* path, ExDir* dir, std::u16string* last,
                      ExFound* f) {
  fat_result r = ex_follow(fs, path, dir, last);
  if (r != FR_OK) return r;
  // The root, "." and ".." have no entry set of their own to find.
  if (last->empty() || *last == u"." || *last == u"..") return FR_INVALID_NAME;
  return find(fs, *dir, *last, f);
}

fat_result ex_load_set(fat_fs* fs, const ExDir& dir, uint32_t index, uint8_t* set,
                       uint32_t entries) {
  return move_set(fs, dir, index, set, entries, false);
}

fat_result ex_store_set(fat_fs* fs, const ExDir& dir, uint32_t index, uint8_t* set,
                        uint32_t entries) {
  fat_result r = ex_mark_dirty(fs);
  if (r != FR_OK) return r;
  // The checksum is recomputed over all entries just before they are written, after ex_mark_dirty
  // has succeeded.
  st16(set + XF_SetSum, ex_set_checksum(set, entries));
  return move_set(fs, dir, index, set, entries, true);
}

void ex_fill_info(const ExFound& f, fat_info* info) {
  info->fattrib = uint8_t(f.attr() & AM_MASK);
  info->fsize = (info->fattrib & AM_DIR) ? 0 : f.size();
  // The modify timestamp packs the date in its high 16 bits and the time in its low 16 bits.
  const uint32_t t = ld32(f.set + XF_Modify);
  info->fdate = uint16_t(t >> 16);
  info->ftime = uint16_t(t);
  info->altname[0] = 0;
  utf16_to_utf8(f.name, info->fname, sizeof info->fname);
}

fat_result ex_stat(fat_fs* fs, const char* path, fat_info* info) {
  ExDir dir;
  std::u16string last;
  fat_result r = ex_follow(fs, path, &dir, &last);
  if (r != FR_OK) return r;
  if (last.empty()) return FR_INVALID_NAME;  // the root has no entry
  ExFound f;
  if ((r = find(fs, dir, last, &f)) != FR_OK) return r;
  ex_fill_info(f, info);
  return FR_OK;
}

fat_result ex_opendir(fat_fs* fs, fat_dir* dp, const char* path) {
  ExDir dir;
  std::u16string last;
  fat_result r = ex_follow(fs, path, &dir, &last);
  if (r != FR_OK) return r;
  // An empty last name (such as "/") or "." opens the directory that was walked to.
  if (!last.empty() && last != u".") {
    ExFound f;
    if ((r = find(fs, dir, last, &f)) != FR_OK) return r;
    if (!(f.attr() & AM_DIR)) return FR_NO_PATH;
    dir = f.as_dir();
  }
  return ex_dir_open(fs, dp, dir);
}

fat_result ex_readdir(fat_dir* dp, fat_info* info) {
  ExFound f;
  fat_result r = ex_dir_read(dp, &f);
  // The end of the directory is signalled by an empty name together with FR_OK.
  if (r == FR_NO_FILE) {
    info->fname[0] = 0;
    return FR_OK;
  }
  if (r != FR_OK) return r;
  ex_fill_info(f, info);
  return FR_OK;
}

}  // namespace fatint
