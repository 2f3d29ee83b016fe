// FAT engine: directory cursors, entry reading with long names, path lookup,
// and the read-only directory calls (f_opendir, f_readdir, f_closedir, f_stat).
//
// A cursor is (first cluster, entry index, current cluster, current sector).
// Directories hold at most kMaxDirEntries entries, so every directory walk
// ends even on a chain that loops.
#include "storage/fat/exfat_internal.h"

namespace fatint {

// Takes the low 16 bits of the first cluster from the entry, and the high 16 bits only on FAT32;
// on FAT12/16 whatever sits in the high field is ignored.
uint32_t ld_clust(const fat_fs* fs, const uint8_t* ent) {
  uint32_t c = ld16(ent + DIR_FstClusLO);
  if (fs->fs_type == 32) c |= uint32_t(ld16(ent + DIR_FstClusHI)) << 16;
  return c;
}

// Mirror of ld_clust: the high word is stored only on FAT32 and left untouched on FAT12/16, so the
// number must fit in 16 bits there.
void st_clust(const fat_fs* fs, uint8_t* ent, uint32_t c) {
  st16(ent + DIR_FstClusLO, uint16_t(c));
  if (fs->fs_type == 32) st16(ent + DIR_FstClusHI, uint16_t(c >> 16));
}

namespace {
// Only the FAT12/16 root has sclust 0, because dir_open_clust turns 0 into root_clust on FAT32;
// that root is a fixed run of sectors at dirbase with n_rootdir entries and no chain.
bool fixed_root(const fat_dir* dp) { return dp->sclust == 0; }
}  // namespace

// Validates the cluster before writing to dp, so a failure leaves dp as it was; on success the
// cursor ends on entry 0 through dir_sdi.
fat_result dir_open_clust(fat_fs* fs, fat_dir* dp, uint32_t sclust) {
  if (sclust == 0 && fs->fs_type == 32) sclust = fs->root_clust;
  if (sclust != 0 && !valid_clust(fs, sclust)) return FR_INT_ERR;
  dp->fs = fs;
  dp->id = fs->id;
  dp->sclust = sclust;
  dp->nofat = false;
  dp->size = 0;
  return dir_sdi(dp, 0);
}

// For example, with 512-byte sectors (16 entries each) and 4 sectors per cluster (64 entries),
// index 130 follows 130/64 = 2 links and lands on sector (130 % 64) / 16 = 0 of the third cluster;
// in a fixed root it is dirbase + 130/16 = dirbase + 8.
fat_result dir_sdi(fat_dir* dp, uint32_t index) {
  fat_fs* fs = dp->fs;
  const uint32_t per_sect = fs->ssize / kEntSize;
  if (index >= kMaxDirEntries) return FR_INT_ERR;
  dp->index = index;
  if (fixed_root(dp)) {
    if (index >= fs->n_rootdir) return FR_INT_ERR;
    dp->clust = 0;
    dp->sect = fs->dirbase + index / per_sect;
    return FR_OK;
  }
  const uint32_t per_clust = per_sect * fs->csize;
  uint32_t c = dp->sclust;
  for (uint32_t n = index / per_clust; n > 0; --n) {
    fat_result r = next_clust(fs, c, &c);
    if (r != FR_OK) return r;
    // A chain shorter than the index means the entry lies past the directory's end.
    if (c == 0) return FR_INT_ERR;
  }
  dp->clust = c;
  dp->sect = clust2sect(fs, c) + index % per_clust / per_sect;
  return FR_OK;
}

// Moves the cursor one entry on. sect == 0 marks the end, and every later call then returns
// FR_NO_FILE. With stretch a missing next cluster is allocated, and a hard limit reports FR_DENIED
// instead of FR_NO_FILE.
fat_result dir_next(fat_dir* dp, bool stretch) {
  fat_fs* fs = dp->fs;
  const uint32_t per_sect = fs->ssize / kEntSize;
  uint32_t idx = dp->index + 1;
  if (dp->sect == 0) return FR_NO_FILE;
  if (idx >= kMaxDirEntries) {
    dp->sect = 0;
    return stretch ? FR_DENIED : FR_NO_FILE;
  }
  // With 16 entries per sector and 4 sectors per cluster, idx 16 only steps to the next sector,
  // while idx 64 gives (64 / 16) % 4 == 0 and follows the chain.
  if (idx % per_sect == 0) {
    if (fixed_root(dp)) {
      if (idx >= fs->n_rootdir) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
      }
      ++dp->sect;
    } else if ((idx / per_sect) % fs->csize == 0) {
      uint32_t next = 0;
      fat_result r = next_clust(fs, dp->clust, &next);
      if (r != FR_OK) return r;
      if (next == 0) {
        if (!stretch) {
          dp->sect = 0;
          return FR_NO_FILE;
        }
        if ((r = create_chain(fs, dp->clust, &next)) != FR_OK) return r;
        // Zeroing makes every entry of the new cluster begin with 0, which later reads take as the
        // end of the directory.
        if ((r = zero_cluster(fs, next)) != FR_OK) return r;
      }
      dp->clust = next;
      dp->sect = clust2sect(fs, next);
    } else {
      ++dp->sect;
    }
  }
  dp->index = idx;
  return FR_OK;
}

// dir_ptr addresses fs->win, so after each move of the cursor dir_load must run before dir_ptr is
// used.
fat_result dir_load(fat_dir* dp) { return move_window(dp->fs, dp->sect); }

uint8_t* dir_ptr(fat_dir* dp) {
  return dp->fs->win + dp->index % (dp->fs->ssize / kEntSize) * kEntSize;
}

// Returns the next live short entry from the cursor on, skipping deleted entries and the volume
// label, and leaves the cursor on it; the caller calls dir_next to pass it. A long name is kept
// only when its ordinals run down from the LLEF entry to 1 with one checksum that matches the
// short entry's. scan sees every entry visited, including the end marker.
fat_result dir_read(fat_dir* dp, Found* f, CreateScan* scan) {
  // Room for 20 entries of 13 UTF-16 units each, the most the ordinal check below accepts.
  char16_t parts[20 * 13];
  int expect = 0;       // next order number awaited; 0 none in progress
  int count = 0;        // entries of the long name in progress
  uint8_t sum = 0;
  uint32_t first = 0;
  for (uint32_t n = 0; n < kMaxDirEntries; ++n) {
    if (dp->sect == 0) return FR_NO_FILE;
    fat_result r = dir_load(dp);
    if (r != FR_OK) return r;
    const uint8_t* e = dir_ptr(dp);
    uint8_t c = e[0];
    if (scan) scan->note_entry(dp->index, e);
    if (c == 0) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    uint8_t attr = e[DIR_Attr] & AM_MASK;
    if (c == DDEM) {
      expect = 0;
    } else if (attr == AM_LFN) {
      // For the set LLEF|3, 2, 1 followed by the short entry, expect goes 3, 2, 1, then -1; a
      // skipped or repeated ordinal resets it to 0 and the long name is dropped.
      int ord = c & 0x3F;
      if ((c & LLEF) && ord >= 1 && ord <= 20) {
        count = ord;
        sum = e[LDIR_Chksum];
        first = dp->index;
        expect = ord;
      }
      if (expect != 0 && ord == expect && e[LDIR_Chksum] == sum && e[LDIR_Type] == 0) {
        for (int k = 0; k < 13; ++k) parts[(ord - 1) * 13 + k] = ld16(e + kLfnOffsets[k]);
        --expect;
        if (expect == 0) expect = -1;  // complete; the short entry must follow
      } else {
        expect = 0;
      }
    } else if (attr & AM_VOL && !(attr & AM_DIR)) {
      expect = 0;  // the volume label is no file
    } else {
      // first_index starts the whole entry set (long entries first) and is what dir_remove clears
      // from.
      f->lfn.clear();
      f->first_index = dp->index;
      if (expect == -1 && sfn_checksum(e) == sum) {
        // Copies up to the 0 terminator; a name that fills its last entry exactly has none, and
        // count * 13 then bounds the copy.
        for (int k = 0; k < count * 13 && parts[k] != 0; ++k) f->lfn.push_back(parts[k]);
        f->first_index = first;
      }
      std::memcpy(f->sfn, e, 11);
      std::memcpy(f->ent, e, 32);
      if (scan) scan->note_name(e);
      f->index = dp->index;
      f->sect = dp->sect;
      f->off = dp->index % (dp->fs->ssize / kEntSize) * kEntSize;
      return FR_OK;
    }
    if ((r = dir_next(dp, false)) != FR_OK) return r;
  }
  return FR_INT_ERR;
}

// Directories report size 0, and fname falls back to the 8.3 text when there is no long name.
void fill_info(const Found& f, fat_info* info) {
  info->fattrib = f.ent[DIR_Attr] & AM_MASK;
  info->fsize = (info->fattrib & AM_DIR) ? 0 : ld32(f.ent + DIR_FileSize);
  info->fdate = ld16(f.ent + DIR_ModDate);
  info->ftime = ld16(f.ent + DIR_ModTime);
  sfn_to_text(f.ent, info->altname);
  if (!f.lfn.empty())
    utf16_to_utf8(f.lfn, info->fname, sizeof info->fname);
  else
    std::memcpy(info->fname, info->altname, sizeof info->altname);
}

// Matches on the long name, or on the 8.3 form when the sought name has at most 12 units. A
// positive sfn_same_ascii result counts as a match, a negative one falls back to same_name on the
// 8.3 text converted to UTF-16, and zero means no match. scan->done is set only when the directory
// was read to its end, so the scan then covers every entry.
fat_result dir_find(fat_dir* dir, const std::u16string& name, Found* f, CreateScan* scan) {
  for (uint32_t n = 0; n < kMaxDirEntries; ++n) {
    fat_result r = dir_read(dir, f, scan);
    if (scan && r == FR_NO_FILE) scan->done = true;
    if (r != FR_OK) return r;
    if (!f->lfn.empty() && same_name(f->lfn, name)) return FR_OK;
    if (name.size() <= 12) {  // an 8.3 name has at most 12 characters
      const int quick = sfn_same_ascii(f->ent, name);
      if (quick > 0) return FR_OK;
      if (quick < 0) {
        char sfn[13];
        sfn_to_text(f->ent, sfn);
        std::u16string s;
        if (utf8_to_utf16(sfn, std::strlen(sfn), &s) && same_name(s, name)) return FR_OK;
      }
    }
    if ((r = dir_next(dir, false)) != FR_OK) {
      if (scan && r == FR_NO_FILE) scan->done = true;
      return r;
    }
  }
  return FR_INT_ERR;
}

// Opens every component but the last, starting at the root, and leaves dir on the parent with the
// final component in last. '/' and '\\' both separate, and runs of them are skipped: "a/b/" ends
// with last = "b", and "" or "/" ends at the root with last empty.
fat_result follow_parent(fat_fs* fs, const char* path, fat_dir* dir, std::u16string* last) {
  fat_result r = dir_open_clust(fs, dir, 0);
  if (r != FR_OK) return r;
  last->clear();
  const char* p = path;
  for (uint32_t depth = 0; depth < 4096; ++depth) {
    while (*p == '/' || *p == '\\') ++p;
    const char* end = p;
    while (*end && *end != '/' && *end != '\\') ++end;
    const char* after = end;
    while (*after == '/' || *after == '\\') ++after;
    if (!utf8_to_utf16(p, size_t(end - p), last)) return FR_INVALID_NAME;
    if (last->size() > FAT_NAME_MAX) return FR_INVALID_NAME;
    if (*after == 0) return FR_OK;  // p..end is the last component
    // "." is skipped without a look-up; ".." gets no special handling and is looked up like any
    // other name.
    if (*last == u".") {
      p = after;
      continue;
    }
    Found f;
    r = dir_find(dir, *last, &f);
    // A missing middle component reports FR_NO_PATH, keeping FR_NO_FILE for a missing last one.
    if (r == FR_NO_FILE) return FR_NO_PATH;
    if (r != FR_OK) return r;
    if (!(f.ent[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    // A ".." that points at the root stores 0, which dir_open_clust maps back to the root.
    if ((r = dir_open_clust(fs, dir, ld_clust(fs, f.ent))) != FR_OK) return r;
    p = after;
  }
  return FR_INVALID_NAME;
}

// plan_create runs before dir_find so that the look-up's single pass also gathers the free run and
// the taken ~N tails a create needs.
fat_result resolve(fat_fs* fs, const char* path, fat_dir* dir, std::u16string* last, Found* f,
                   CreateScan* scan) {
  fat_result r = follow_parent(fs, path, dir, last);
  if (r != FR_OK) return r;
  if (last->empty() || *last == u"." || *last == u"..") return FR_INVALID_NAME;
  if (scan) plan_create(*last, scan);
  return dir_find(dir, *last, f, scan);
}

}  // namespace fatint

using namespace fatint;

fat_result f_opendir(fat_fs* fs, fat_dir* dp, const char* path) {
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  if (!dp || !path) return FR_INVALID_PARAMETER;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (is_exfat(fs)) return ex_opendir(fs, dp, path);
  std::u16string last;
  if ((r = follow_parent(fs, path, dp, &last)) != FR_OK) return r;
  // An empty, "/" or "." last component opens the parent itself.
  if (last.empty() || last == u".") return dir_sdi(dp, 0);
  Found f;
  r = dir_find(dp, last, &f);
  if (r != FR_OK) return r;
  if (!(f.ent[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
  return dir_open_clust(fs, dp, ld_clust(fs, f.ent));
}

// The end of the directory is reported as FR_OK with an empty fname. FR_NO_FILE from dir_next is
// also FR_OK, because the cursor's sect == 0 makes the next call report that end.
fat_result f_readdir(fat_dir* dp, fat_info* info) {
  if (!dp || !info) return FR_INVALID_PARAMETER;
  fat_fs* fs = dp->fs;
  if (check_fs(fs) != FR_OK || dp->id != fs->id) return FR_INVALID_OBJECT;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (is_exfat(fs)) return ex_readdir(dp, info);
  Found f;
  fat_result r = dir_read(dp, &f);
  if (r == FR_NO_FILE) {
    info->fname[0] = 0;
    return FR_OK;
  }
  if (r != FR_OK) return r;
  fill_info(f, info);
  r = dir_next(dp, false);
  return r == FR_NO_FILE ? FR_OK : r;
}

// Clearing fs makes later calls on dp fail the null-fs check here.
fat_result f_closedir(fat_dir* dp) {
  if (!dp || !dp->fs) return FR_INVALID_OBJECT;
  dp->fs = nullptr;
  return FR_OK;
}

fat_result f_stat(fat_fs* fs, const char* path, fat_info* info) {
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  if (!path || !info) return FR_INVALID_PARAMETER;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (is_exfat(fs)) return ex_stat(fs, path, info);
  fat_dir dir;
  std::u16string last;
  if ((r = follow_parent(fs, path, &dir, &last)) != FR_OK) return r;
  // An empty last means the path named the root itself.
  if (last.empty()) return FR_INVALID_NAME;  // the root has no entry
  Found f;
  if ((r = dir_find(&dir, last, &f)) != FR_OK) return r;
  fill_info(f, info);
  return FR_OK;
}
