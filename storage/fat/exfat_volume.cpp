// exFAT volume: mounting (boot sector checks, boot checksum, the FAT, the
// allocation bitmap and the up-case table found in the root directory), the
// volume flags, the bitmap and FAT entries, and cluster runs and chains.
//
// The bitmap must lie in consecutive clusters, so bit c sits at a fixed
// sector. The volume's up-case table is compared with ours at mount and only
// the differences are kept (at most FAT_EXFAT_UPDIFF); a volume whose table
// differs more is mounted read-only, since names we wrote would carry hashes
// it disagrees with. Every walk is bounded by the cluster count.
#include <algorithm>

#include "storage/fat/exfat_internal.h"

namespace fatint {

namespace {

// Offsets in the boot sector of VolumeFlags (two bytes) and PercentInUse, the only fields
// rewritten after format; the boot checksum leaves them out so those rewrites keep it valid.
constexpr uint32_t kFlagsOff = 106, kPercentOff = 112;
constexpr uint16_t kDirtyFlag = 0x0002;

// The rotate-right-and-add boot checksum; first is set only for the boot sector itself, where the
// three bytes above are skipped.
uint32_t boot_sum(uint32_t sum, const uint8_t* p, uint32_t n, bool first) {
  for (uint32_t i = 0; i < n; ++i) {
    if (first && (i == kFlagsOff || i == kFlagsOff + 1 || i == kPercentOff)) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
  }
  return sum;
}

// Checks sectors base..base+11: the checksum sector repeats the sum of the others.
fat_result check_boot_sum(fat_fs* fs, uint64_t base) {
  uint32_t sum = 0;
  fat_result r;
  for (uint32_t s = 0; s < 11; ++s) {
    if ((r = move_window(fs, base + s)) != FR_OK) return r;
    sum = boot_sum(sum, fs->win, fs->ssize, s == 0);
  }
  if ((r = move_window(fs, base + 11)) != FR_OK) return r;
  // Every four-byte slot of the checksum sector must hold the sum; one mismatch rejects the
  // volume.
  for (uint32_t i = 0; i < fs->ssize; i += 4)
    if (ld32(fs->win + i) != sum) return FR_NO_FILESYSTEM;
  return FR_OK;
}

// The first sector of a run of clusters, when the FAT does not say otherwise.
fat_result contiguous_run(fat_fs* fs, uint32_t first, uint64_t bytes, uint64_t* sector) {
  // Rounds bytes up to whole clusters and accepts a FAT entry that is 0 or links to the next
  // cluster; the last cluster's entry is not read. 1953 bytes with 32 KiB clusters is one cluster,
  // so nothing is checked.
  const uint64_t bpc = uint64_t(fs->csize) * fs->ssize;
  uint64_t n = (bytes + bpc - 1) / bpc;
  if (!valid_clust(fs, first) || n == 0 || first + n > fs->n_fatent) return FR_NO_FILESYSTEM;
  for (uint32_t k = 0; k + 1 < n; ++k) {
    uint32_t v = 0;
    fat_result r = ex_get_fat(fs, first + k, &v);
    if (r != FR_OK) return r;
    if (v != first + k + 1 && v != 0) return FR_NO_FILESYSTEM;  // 0: no chain kept
  }
  *sector = clust2sect(fs, first);
  return FR_OK;
}

// Unpacks the up-case table (a run of identity mappings is 0xFFFF, count),
// checks its checksum and keeps where it differs from ours.
fat_result load_upcase(fat_fs* fs, uint32_t first, uint64_t bytes, uint32_t want_sum) {
  if (bytes < 2 || bytes > 0x40000 || bytes % 2) return FR_NO_FILESYSTEM;
  uint64_t sect = 0;
  fat_result r = contiguous_run(fs, first, bytes, &sect);
  if (r != FR_OK) return r;
  uint32_t sum = 0, c = 0;
  bool run_next = false, foreign = false;
  fs->ex_nupdiff = 0;
  // Records ch where the volume's mapping differs from ours. Characters arrive in ascending order,
  // each once, so ex_updiff stays sorted for ex_upcase's binary search, and ch itself is never yet
  // in the list, so the lookup here yields our mapping. A difference below 0x80 or past the
  // capacity makes the table foreign.
  auto note = [&](uint32_t ch, uint16_t up) {
    if (ch > 0xFFFF || up == ex_upcase(fs, char16_t(ch))) return;
    if (ch < 0x80) foreign = true;  // the first 128 mappings are fixed
    if (fs->ex_nupdiff == FAT_EXFAT_UPDIFF) {
      foreign = true;
      return;
    }
    fs->ex_updiff[fs->ex_nupdiff][0] = uint16_t(ch);
    fs->ex_updiff[fs->ex_nupdiff][1] = up;
    ++fs->ex_nupdiff;
  };
  for (uint64_t off = 0; off < bytes; off += 2) {
    if (off % fs->ssize == 0 && (r = move_window(fs, sect + off / fs->ssize)) != FR_OK) return r;
    const uint8_t* p = fs->win + off % fs->ssize;
    sum = boot_sum(sum, p, 2, false);
    uint16_t v = ld16(p);
    // The value after a 0xFFFF marker counts identity mappings from c, clamped at the end of the
    // plane; FFFF 0061 at c = 0 covers characters 0 to 0x60.
    if (run_next) {
      const uint32_t start = c;  // identity mappings: they differ where ours up-cases
      c = std::min<uint32_t>(c + v, 0x10000);
      for (uint32_t k = start; k < c; ++k) note(k, uint16_t(k));
      run_next = false;
    } else if (v == 0xFFFF) {
      run_next = true;
    } else {
      note(c++, v);
    }
  }
  if (sum != want_sum) return FR_NO_FILESYSTEM;
  for (; c <= 0xFFFF; ++c) note(c, uint16_t(c));  // characters past the table keep their case
  fs->ex_foreign_upcase = foreign;
  // A foreign table keeps no differences; ex_mount then write-protects the volume and lookups use
  // our mapping alone.
  if (foreign) fs->ex_nupdiff = 0;
  return FR_OK;
}

// Finds the bitmap and up-case table entries in the root directory.
fat_result load_root(fat_fs* fs) {
  fat_dir d;
  // Size 0 makes the root walk its FAT chain; the scan stops at the end marker, once both entries
  // are found, or at the directory size limit.
  fat_result r = ex_dir_open(fs, &d, ExDir{fs->root_clust, false, 0});
  if (r != FR_OK) return r;
  bool have_bitmap = false, have_upcase = false;
  for (uint32_t n = 0; n < kExMaxDirBytes / kEntSize && !(have_bitmap && have_upcase); ++n) {
    if ((r = dir_load(&d)) != FR_OK) return r;
    const uint8_t* e = dir_ptr(&d);
    if (e[0] == EX_END) break;
    uint32_t first = ld32(e + 20);
    uint64_t bytes = ld64(e + 24);
    // Only a bitmap entry with flag bit 0 clear is taken, and it needs a bit for every cluster:
    // 15622 clusters need at least 1953 bytes.
    if (e[0] == EX_BITMAP && !have_bitmap && (e[1] & 1) == 0) {
      if (bytes < (uint64_t(fs->n_fatent) - 2 + 7) / 8) return FR_NO_FILESYSTEM;
      if ((r = contiguous_run(fs, first, bytes, &fs->bitbase)) != FR_OK) return r;
      have_bitmap = true;
    } else if (e[0] == EX_UPCASE && !have_upcase) {
      if ((r = load_upcase(fs, first, bytes, ld32(e + 4))) != FR_OK) return r;
      have_upcase = true;
    }
    if ((r = ex_dir_next(&d)) == FR_NO_FILE) break;
    if (r != FR_OK) return r;
  }
  return have_bitmap && have_upcase ? FR_OK : FR_NO_FILESYSTEM;
}

// Rewrites the boot sector in place and writes it out at once, changing only the VolumeDirty bit
// and the percentage.
fat_result write_flags(fat_fs* fs, bool dirty, uint8_t percent) {
  fat_result r = move_window(fs, fs->volbase);
  if (r != FR_OK) return r;
  uint16_t flags = ld16(fs->win + kFlagsOff);
  st16(fs->win + kFlagsOff, dirty ? flags | kDirtyFlag : flags & ~kDirtyFlag);
  fs->win[kPercentOff] = percent;
  fs->wdirty = true;
  return sync_window(fs);
}

}  // namespace

fat_result ex_mount(fat_fs* fs, uint64_t base, uint64_t disk_sectors) {
  const uint8_t* b = fs->win;
  if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || ld16(b + 510) != 0xAA55) return FR_NO_FILESYSTEM;
  for (int i = 11; i < 64; ++i)
    if (b[i] != 0) return FR_NO_FILESYSTEM;
  const uint32_t bps_shift = b[108], spc_shift = b[109];
  if (bps_shift < 9 || bps_shift > 12 || (1u << bps_shift) != fs->ssize) return FR_NO_FILESYSTEM;
  // Caps a cluster at 2^25 bytes: with 512-byte sectors the cluster shift may be at most 16.
  if (spc_shift > 25 - bps_shift) return FR_NO_FILESYSTEM;
  const uint32_t nfats = b[110];
  if ((nfats != 1 && nfats != 2) || b[105] != 1) return FR_NO_FILESYSTEM;  // revision 1.x
  const uint64_t vol_len = ld64(b + 72);
  const uint32_t fat_off = ld32(b + 80), fat_len = ld32(b + 84), heap = ld32(b + 88),
                 count = ld32(b + 92), root = ld32(b + 96);
  const uint16_t flags = ld16(b + kFlagsOff);
  // Bit 0 of the flags selects the second FAT as active, honoured only when two exist.
  const uint32_t active = (flags & 1) && nfats == 2 ? 1 : 0;
  if (vol_len < 24 || base + vol_len > disk_sectors) return FR_NO_FILESYSTEM;
  if (fat_off < 24 || fat_len == 0 || count == 0 || count > 0xFFFFFFF5u) return FR_NO_FILESYSTEM;
  if (uint64_t(fat_off) + uint64_t(fat_len) * nfats > heap) return FR_NO_FILESYSTEM;
  // The FAT must hold count + 2 four-byte entries: 15622 clusters need 62496 bytes, so 123 sectors
  // of 512 suffice.
  if (uint64_t(fat_len) * fs->ssize < (uint64_t(count) + 2) * 4) return FR_NO_FILESYSTEM;
  if (heap + (uint64_t(count) << spc_shift) > vol_len) return FR_NO_FILESYSTEM;
  fs->fs_type = FS_EXFAT;
  fs->n_fats = 1;  // only the active FAT is read and written
  fs->csize = 1u << spc_shift;
  fs->n_fatent = count + 2;
  fs->fsize = fat_len;
  fs->volbase = base;
  fs->n_sectors = vol_len;
  fs->fatbase = base + fat_off + uint64_t(active) * fat_len;
  fs->database = base + heap;
  fs->root_clust = root;
  fs->free_clst = 0xFFFFFFFF;
  fs->last_clst = 2;
  fs->ex_dirty = false;
  // ex_unmount writes this back, so a flag found set at mount is never cleared here.
  fs->ex_was_dirty = (flags & kDirtyFlag) != 0;
  if (!valid_clust(fs, root)) return FR_NO_FILESYSTEM;
  fat_result r = check_boot_sum(fs, base);
  if (r != FR_OK) return r;
  if ((r = load_root(fs)) != FR_OK) return r;
  if (fs->ex_foreign_upcase) fs->write_protected = true;
  return FR_OK;
}

fat_result ex_mark_dirty(fat_fs* fs) {
  // Only the first change of a mount writes the boot sector. On a tearable disk ex_dirty stays
  // false, so each call returns at the tearable check and the flags are never touched.
  if (fs->ex_dirty) return FR_OK;
  if (fs->write_protected) return FR_WRITE_PROTECTED;
  if (fs->disk && fs->disk->tearable) return FR_OK;  // the boot sector stays as found
  fat_result r = write_flags(fs, true, 0xFF);  // the percentage is unknown until unmount
  if (r != FR_OK) return r;
  fs->ex_dirty = true;
  return FR_OK;
}

fat_result ex_unmount(fat_fs* fs) {
  if (!fs->ex_dirty) return FR_OK;
  fat_result r = ex_count_free(fs);
  if (r != FR_OK) return r;
  const uint64_t total = fs->n_fatent - 2;
  // Example: 3 of 15622 clusters used gives 300 / 15622, stored as 0.
  uint8_t percent = uint8_t((total - fs->free_clst) * 100 / total);
  if ((r = write_flags(fs, fs->ex_was_dirty, percent)) != FR_OK) return r;
  fs->ex_dirty = false;
  return FR_OK;
}

fat_result ex_count_free(fat_fs* fs) {
  // A cached count is at most the total; 0xFFFFFFFF forces a scan, one sector of ssize * 8 bits at
  // a time, ignoring padding bits in the last sector.
  if (fs->free_clst <= fs->n_fatent - 2) return FR_OK;
  const uint32_t total = fs->n_fatent - 2, bits = fs->ssize * 8;
  uint32_t used = 0;
  for (uint32_t first = 0; first < total; first += bits) {
    fat_result r = move_window(fs, fs->bitbase + first / bits);
    if (r != FR_OK) return r;
    uint32_t n = std::min(bits, total - first);
    for (uint32_t i = 0; i < n; ++i) used += (fs->win[i / 8] >> (i % 8)) & 1;
  }
  fs->free_clst = total - used;
  return FR_OK;
}

fat_result ex_get_fat(fat_fs* fs, uint32_t c, uint32_t* val) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  fat_result r = move_window(fs, fs->fatbase + c / (fs->ssize / 4));
  if (r != FR_OK) return r;
  *val = ld32(fs->win + c * 4 % fs->ssize);
  return FR_OK;
}

fat_result ex_put_fat(fat_fs* fs, uint32_t c, uint32_t val) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  // ex_mark_dirty may move the window to the boot sector, so it must run before the FAT sector is
  // loaded and changed.
  fat_result r = ex_mark_dirty(fs);
  if (r != FR_OK || (r = move_window(fs, fs->fatbase + c / (fs->ssize / 4))) != FR_OK) return r;
  st32(fs->win + c * 4 % fs->ssize, val);
  fs->wdirty = true;
  return FR_OK;
}

fat_result ex_bit(fat_fs* fs, uint32_t c, bool* used) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  const uint32_t i = c - 2, bits = fs->ssize * 8;
  fat_result r = move_window(fs, fs->bitbase + i / bits);
  if (r != FR_OK) return r;
  *used = (fs->win[i % bits / 8] >> (i % 8)) & 1;
  return FR_OK;
}

fat_result ex_set_bit(fat_fs* fs, uint32_t c, bool used) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  fat_result r = ex_mark_dirty(fs);
  const uint32_t i = c - 2, bits = fs->ssize * 8;
  if (r != FR_OK || (r = move_window(fs, fs->bitbase + i / bits)) != FR_OK) return r;
  uint8_t* p = fs->win + i % bits / 8;
  const uint8_t m = uint8_t(1u << (i % 8));
  if (bool(*p & m) == used) return FR_OK;
  *p = used ? uint8_t(*p | m) : uint8_t(*p & ~m);
  fs->wdirty = true;
  // A known free count follows each change; adding uint32_t(-1) subtracts one.
  if (fs->free_clst <= fs->n_fatent - 2) fs->free_clst += used ? uint32_t(-1) : 1u;
  return FR_OK;
}

fat_result ex_alloc(fat_fs* fs, uint32_t hint, uint32_t* out) {
  if (fs->free_clst == 0) return FR_DENIED;
  const uint32_t total = fs->n_fatent - 2, bits = fs->ssize * 8;
  uint32_t i = valid_clust(fs, hint) ? hint - 2 : 0;
  // Scans at most total bits from hint, wrapping at the end and skipping a byte of used clusters
  // when i is byte-aligned with eight clusters left. Finding none sets free_clst to 0, so later
  // calls fail at once.
  for (uint32_t n = 0; n < total;) {
    fat_result r = move_window(fs, fs->bitbase + i / bits);
    if (r != FR_OK) return r;
    const uint8_t byte = fs->win[i % bits / 8];
    if (byte == 0xFF && i % 8 == 0 && i + 8 <= total) {  // a full byte: skip it
      n += 8;
      i += 8;
    } else if (!((byte >> (i % 8)) & 1)) {
      *out = i + 2;
      fs->last_clst = i + 2;
      return ex_set_bit(fs, i + 2, true);
    } else {
      ++n;
      ++i;
    }
    if (i >= total) i = 0;
  }
  fs->free_clst = 0;
  return FR_DENIED;
}

fat_result ex_next(fat_fs* fs, bool nofat, uint32_t first, uint32_t count, uint32_t c,
                   uint32_t* next) {
  if (nofat) {
    // Contiguous: c must lie in the run. With first 10 and count 3, 10 gives 11, 11 gives 12 and
    // 12 gives 0.
    if (c < first || c - first >= count) return FR_INT_ERR;
    *next = c - first + 1 < count ? c + 1 : 0;
    if (*next && !valid_clust(fs, *next)) return FR_INT_ERR;
    return FR_OK;
  }
  uint32_t v = 0;
  fat_result r = ex_get_fat(fs, c, &v);
  if (r != FR_OK) return r;
  if (v == EX_EOC) {
    *next = 0;
    return FR_OK;
  }
  // Any other value that is no cluster, a free entry of 0 included, ends the walk as a format
  // error.
  if (!valid_clust(fs, v)) return FR_INT_ERR;
  *next = v;
  return FR_OK;
}

fat_result ex_grow(fat_fs* fs, bool* nofat, uint32_t first, uint32_t last, uint32_t* out) {
  fat_result r;
  if (last == 0) {  // a new run: take a free cluster
    *nofat = true;
    return ex_alloc(fs, fs->last_clst, out);
  }
  bool used = true;
  // The neighbour is probed only for a contiguous run and only when it exists; a run ending at the
  // last cluster counts as blocked.
  if (*nofat && valid_clust(fs, last + 1) && (r = ex_bit(fs, last + 1, &used)) != FR_OK) return r;
  if (*nofat && !used) {
    fs->last_clst = last + 1;
    *out = last + 1;
    return ex_set_bit(fs, last + 1, true);
  }
  uint32_t c = 0;
  if ((r = ex_alloc(fs, fs->last_clst, &c)) != FR_OK) return r;
  // Example: run 10 to 12, cluster 13 taken, 40 allocated: the FAT gets 10 to 11 and 11 to 12
  // here, then 40 is ended and 12 linked to it, the end written before the link.
  if (*nofat) {  // the run cannot stay contiguous: write its chain
    if (last < first) return FR_INT_ERR;
    for (uint32_t k = first; k < last; ++k)
      if ((r = ex_put_fat(fs, k, k + 1)) != FR_OK) return r;
    *nofat = false;
  }
  if ((r = ex_put_fat(fs, c, EX_EOC)) != FR_OK || (r = ex_put_fat(fs, last, c)) != FR_OK) return r;
  *out = c;
  return FR_OK;
}

fat_result ex_free_from(fat_fs* fs, bool nofat, uint32_t c, uint32_t count, uint32_t prev) {
  fat_result r;
  // Ending the chain at prev first keeps the remaining part terminated even if freeing stops part
  // way.
  if (prev && !nofat && (r = ex_put_fat(fs, prev, EX_EOC)) != FR_OK) return r;
  if (nofat) {
    for (uint32_t k = 0; k < count; ++k)
      if ((r = ex_set_bit(fs, c + k, false)) != FR_OK) return r;
    return FR_OK;
  }
  for (uint32_t n = 0; c && n < fs->n_fatent; ++n) {
    uint32_t next = 0;
    // The next link is read before the entry is cleared; a chain still going after n_fatent steps
    // gives FR_INT_ERR.
    if ((r = ex_next(fs, false, 0, 0, c, &next)) != FR_OK) return r;
    if ((r = ex_put_fat(fs, c, 0)) != FR_OK || (r = ex_set_bit(fs, c, false)) != FR_OK) return r;
    c = next;
  }
  return c ? FR_INT_ERR : FR_OK;
}

char16_t ex_upcase(const fat_fs* fs, char16_t c) {
  // Binary search over the sorted differences kept at mount, else our own mapping.
  size_t lo = 0, hi = fs->ex_nupdiff;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (fs->ex_updiff[mid][0] == c) return fs->ex_updiff[mid][1];
    if (fs->ex_updiff[mid][0] < c) lo = mid + 1; else hi = mid;
  }
  return upcase(c);
}

uint16_t ex_name_hash(const fat_fs* fs, const std::u16string& name) {
  uint16_t h = 0;
  for (char16_t ch : name) {
    const uint16_t u = ex_upcase(fs, ch);
    // Each unit is up-cased first, then its low and high bytes go through a 16-bit
    // rotate-right-and-add, so names differing only in case hash the same.
    for (uint8_t byte : {uint8_t(u), uint8_t(u >> 8)}) h = uint16_t(((h & 1) ? 0x8000 : 0) + (h >> 1) + byte);
  }
  return h;
}

uint16_t ex_set_checksum(const uint8_t* set, uint32_t entries) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < entries * kEntSize; ++i) {
    // Bytes 2 and 3 of the file entry hold the checksum itself and are left out.
    if (i == XF_SetSum || i == XF_SetSum + 1) continue;
    sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

}  // namespace fatint
