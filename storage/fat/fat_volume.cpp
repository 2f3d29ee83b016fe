// FAT engine: the sector window, FAT entries, cluster chains and mounting.
//
// The window holds one sector; every FAT and directory access goes through it
// and a dirty window is written (to every FAT copy when it holds a FAT sector)
// before it moves. Chains are walked at most n_fatent steps.
#include "storage/fat/exfat_internal.h"
#include "storage/fat/fat_internal.h"
#include "storage/fat/fat_lock.h"

namespace fatint {

// Translates the driver's read result: RES_OK becomes FR_OK, RES_NOTRDY becomes FR_NOT_READY, and
// any other code becomes FR_DISK_ERR.
fat_result disk_read(fat_fs* fs, uint8_t* buf, uint64_t sector, uint32_t count) {
  int r = fs->disk->read(fs->disk->context, buf, sector, count);
  return r == RES_OK ? FR_OK : r == RES_NOTRDY ? FR_NOT_READY : FR_DISK_ERR;
}

fat_result disk_write(fat_fs* fs, const uint8_t* buf, uint64_t sector, uint32_t count, bool data) {
  // A volume that was mounted write-protected refuses every write here, before the driver is
  // called.
  if (fs->write_protected) return FR_WRITE_PROTECTED;
  const fat_disk* d = fs->disk;
  // Data writes go to the optional write_data hook when the driver has one. Window and metadata
  // writes, and data writes without that hook, use the plain write hook.
  int r = (data && d->write_data ? d->write_data : d->write)(d->context, buf, sector, count);
  return r == RES_OK ? FR_OK : r == RES_NOTRDY ? FR_NOT_READY : FR_DISK_ERR;
}

// Writes the window back only when it is dirty. When the window holds a sector of the first FAT,
// the same bytes are also written to each further FAT copy.
fat_result sync_window(fat_fs* fs) {
  if (!fs->wdirty) return FR_OK;
  uint64_t s = fs->winsect;
  fat_result r = disk_write(fs, fs->win, s, 1, fs->win_data);
  if (r != FR_OK) return r;
  fs->wdirty = false;
  // Each copy sits fsize sectors after the one before it. With fatbase 32, fsize 100 and two FATs,
  // sector 40 is also written to sector 140.
  if (s >= fs->fatbase && s < fs->fatbase + fs->fsize) {
    for (uint32_t i = 1; i < fs->n_fats; ++i) {
      r = disk_write(fs, fs->win, s + uint64_t(i) * fs->fsize, 1);
      if (r != FR_OK) return r;
    }
  }
  return FR_OK;
}

// Asking for the sector already in the window costs no I/O. Otherwise a dirty window is saved
// first, so no modification is lost when the buffer is reused.
fat_result move_window(fat_fs* fs, uint64_t sector) {
  if (sector == fs->winsect) return FR_OK;
  fat_result r = sync_window(fs);
  if (r != FR_OK) return r;
  r = disk_read(fs, fs->win, sector, 1);
  if (r != FR_OK) {
    // After a failed read the buffer holds unknown bytes. Marking winsect as no sector makes the
    // next move_window read again instead of trusting the buffer.
    fs->winsect = UINT64_MAX;
    return r;
  }
  fs->winsect = sector;
  // A freshly read sector counts as metadata until a caller marks it as file data.
  fs->win_data = false;
  return FR_OK;
}

// Flushes the window, then the FSInfo free-count and next-free hints (FAT32 only), then asks the
// driver to flush its own cache.
fat_result sync_fs(fat_fs* fs) {
  fat_result r = sync_window(fs);
  if (r != FR_OK) return r;
  if (fs->fs_type == 32 && fs->fsi_dirty && fs->fsi_sector) {
    r = move_window(fs, fs->fsi_sector);
    if (r != FR_OK) return r;
    // The hints are stored only when both signature words match. fsi_dirty is cleared either way,
    // so a sector that does not match is not tried again.
    if (ld32(fs->win) == 0x41615252 && ld32(fs->win + 484) == 0x61417272) {
      st32(fs->win + 488, fs->free_clst);
      st32(fs->win + 492, fs->last_clst);
      fs->wdirty = true;
      r = sync_window(fs);
      if (r != FR_OK) return r;
    }
    fs->fsi_dirty = false;
  }
  if (fs->disk->ioctl(fs->disk->context, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
  return FR_OK;
}

uint32_t now(fat_fs* fs) {
  return fs->disk->time ? fs->disk->time(fs->disk->context) : 0x50210000u;
}

// Smallest FAT value that ends a chain for each FAT width. next_clust treats any value at or above
// it as end of chain.
uint32_t eoc(const fat_fs* fs) {
  return fs->fs_type == 12 ? 0xFF8u : fs->fs_type == 16 ? 0xFFF8u : 0x0FFFFFF8u;
}

// Reads the FAT entry of cluster c through the window. c must pass valid_clust. FAT32 entries come
// back without their top four bits.
fat_result get_fat(fat_fs* fs, uint32_t c, uint32_t* val) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  fat_result r;
  const uint32_t ss = fs->ssize;
  switch (fs->fs_type) {
    case 12: {
      // FAT12 entries are 1.5 bytes, so entry c starts at byte c + c/2. For c=5 that is byte 7:
      // the entry is the upper 12 bits of bytes 7 and 8. For c=4 it is the lower 12 bits of bytes
      // 6 and 7.
      uint32_t bc = c + c / 2;
      if ((r = move_window(fs, fs->fatbase + bc / ss)) != FR_OK) return r;
      uint32_t lo = fs->win[bc % ss];
      ++bc;
      // The second byte may lie in the next sector, so the window moves again. lo is saved first
      // because that move replaces the buffer.
      if ((r = move_window(fs, fs->fatbase + bc / ss)) != FR_OK) return r;
      uint32_t w = lo | uint32_t(fs->win[bc % ss]) << 8;
      *val = (c & 1) ? w >> 4 : w & 0xFFF;
      return FR_OK;
    }
    case 16:
      // Two bytes per entry. With ss=512 and c=300, the entry is in sector fatbase+1 at offset 600
      // % 512 = 88.
      if ((r = move_window(fs, fs->fatbase + c / (ss / 2))) != FR_OK) return r;
      *val = ld16(fs->win + c * 2 % ss);
      return FR_OK;
    default:
      if ((r = move_window(fs, fs->fatbase + c / (ss / 4))) != FR_OK) return r;
      *val = ld32(fs->win + c * 4 % ss) & 0x0FFFFFFF;
      return FR_OK;
  }
}

// Writes the FAT entry of cluster c through the window and marks the window dirty. The FAT copies
// are updated when sync_window runs.
fat_result put_fat(fat_fs* fs, uint32_t c, uint32_t val) {
  if (!valid_clust(fs, c)) return FR_INT_ERR;
  fat_result r;
  const uint32_t ss = fs->ssize;
  switch (fs->fs_type) {
    case 12: {
      uint32_t bc = c + c / 2;
      if ((r = move_window(fs, fs->fatbase + bc / ss)) != FR_OK) return r;
      uint8_t* p = fs->win + bc % ss;
      *p = (c & 1) ? uint8_t((*p & 0x0F) | (val << 4 & 0xF0)) : uint8_t(val);
      // Marking dirty before the second move makes move_window save the sector holding the first
      // byte when the two bytes straddle a sector boundary.
      fs->wdirty = true;
      ++bc;
      if ((r = move_window(fs, fs->fatbase + bc / ss)) != FR_OK) return r;
      p = fs->win + bc % ss;
      *p = (c & 1) ? uint8_t(val >> 4) : uint8_t((*p & 0xF0) | (val >> 8 & 0x0F));
      fs->wdirty = true;
      return FR_OK;
    }
    case 16:
      if ((r = move_window(fs, fs->fatbase + c / (ss / 2))) != FR_OK) return r;
      st16(fs->win + c * 2 % ss, uint16_t(val));
      fs->wdirty = true;
      return FR_OK;
    default: {
      if ((r = move_window(fs, fs->fatbase + c / (ss / 4))) != FR_OK) return r;
      uint8_t* p = fs->win + c * 4 % ss;
      // The top four bits of a FAT32 entry keep their on-disk value. Only the low 28 bits carry
      // val.
      st32(p, (ld32(p) & 0xF0000000) | (val & 0x0FFFFFFF));
      fs->wdirty = true;
      return FR_OK;
    }
  }
}

// Stores 0 in *next at end of chain. A value that is neither end of chain nor a valid cluster is
// an FR_INT_ERR.
fat_result next_clust(fat_fs* fs, uint32_t c, uint32_t* next) {
  uint32_t v = 0;
  fat_result r = get_fat(fs, c, &v);
  if (r != FR_OK) return r;
  if (v >= eoc(fs)) {
    *next = 0;
    return FR_OK;
  }
  if (!valid_clust(fs, v)) return FR_INT_ERR;
  *next = v;
  return FR_OK;
}

fat_result remove_chain(fat_fs* fs, uint32_t c, uint32_t prev) {
  fat_result r;
  // When prev is given it becomes the new chain end. The value written is eoc | 7 within 28 bits:
  // 0xFFF for FAT12, 0xFFFF for FAT16, 0x0FFFFFFF for FAT32.
  if (prev && (r = put_fat(fs, prev, 0x0FFFFFFF & (eoc(fs) | 7))) != FR_OK) return r;
  // The walk is bounded by n_fatent steps, so a looping chain cannot keep it running forever.
  for (uint32_t n = 0; c && n < fs->n_fatent; ++n) {
    uint32_t next = 0;
    if ((r = next_clust(fs, c, &next)) != FR_OK) return r;
    if ((r = put_fat(fs, c, 0)) != FR_OK) return r;
    // An unknown count (0xFFFFFFFF) is above n_fatent - 2, so it stays unknown instead of being
    // incremented.
    if (fs->free_clst < fs->n_fatent - 2) ++fs->free_clst;
    fs->fsi_dirty = true;
    c = next;
  }
  // Cluster left over after n_fatent steps means the chain loops, reported as FR_INT_ERR.
  return c ? FR_INT_ERR : FR_OK;
}

// Finds a free cluster by scanning forward from the last_clst hint, wrapping from the last entry
// to cluster 2. It marks the cluster as a chain end, links it after prev, and returns it in *out.
fat_result create_chain(fat_fs* fs, uint32_t prev, uint32_t* out) {
  if (fs->free_clst == 0) return FR_DENIED;
  uint32_t start = fs->last_clst;
  if (!valid_clust(fs, start)) start = 2;
  uint32_t c = start;
  // n_fatent - 2 probes visit each data cluster exactly once.
  for (uint32_t n = 0; n < fs->n_fatent - 2; ++n) {
    uint32_t v = 0;
    fat_result r = get_fat(fs, c, &v);
    if (r != FR_OK) return r;
    if (v == 0) {
      // The new cluster is marked as an end before prev is linked to it, so prev never points at
      // an entry that still reads as free.
      if ((r = put_fat(fs, c, 0x0FFFFFFF & (eoc(fs) | 7))) != FR_OK) return r;
      if (prev && (r = put_fat(fs, prev, c)) != FR_OK) return r;
      fs->last_clst = c;
      // An unknown count stays unknown.
      if (fs->free_clst != 0xFFFFFFFF && fs->free_clst > 0) --fs->free_clst;
      fs->fsi_dirty = true;
      *out = c;
      return FR_OK;
    }
    if (++c >= fs->n_fatent) c = 2;
  }
  // A full scan found nothing, so the free count is recorded as 0. Later calls then fail at once.
  fs->free_clst = 0;
  return FR_DENIED;
}

// Writes zeros over every sector of cluster c directly, bypassing the window.
fat_result zero_cluster(fat_fs* fs, uint32_t c) {
  fat_result r = sync_window(fs);
  if (r != FR_OK) return r;
  uint64_t s = clust2sect(fs, c);
  // The window is synced before the writes and invalidated when it holds one of these sectors. A
  // later move_window then reads the zeros instead of reusing the stale buffer.
  if (fs->winsect >= s && fs->winsect < s + fs->csize) fs->winsect = UINT64_MAX;
  // Sized for the largest sector mount accepts, so it covers any ssize.
  static const uint8_t kZero[FAT_MAX_SS] = {};
  for (uint32_t i = 0; i < fs->csize; ++i)
    if ((r = disk_write(fs, kZero, s + i, 1)) != FR_OK) return r;
  return FR_OK;
}

// fs_type 0 marks a volume as unmounted. A failed mount and f_unmount both set it.
fat_result check_fs(fat_fs* fs) {
  if (!fs || fs->fs_type == 0 || !fs->disk) return FR_NOT_ENABLED;
  return FR_OK;
}

}  // namespace fatint

using namespace fatint;

namespace {

// Parses the boot sector at sector base; FR_NO_FILESYSTEM when it is no FAT volume.
fat_result parse_bpb(fat_fs* fs, uint64_t base, uint64_t disk_sectors) {
  const uint8_t* b = fs->win;
  // Both the trailing boot signature and a jump opcode in byte 0 must be present.
  if (ld16(b + 510) != 0xAA55) return FR_NO_FILESYSTEM;
  if (b[0] != 0xEB && b[0] != 0xE9 && b[0] != 0xE8) return FR_NO_FILESYSTEM;
  uint32_t bps = ld16(b + 11);
  if (bps != fs->ssize) return FR_NO_FILESYSTEM;
  uint32_t spc = b[13];
  // Sectors per cluster must be a nonzero power of two.
  if (spc == 0 || (spc & (spc - 1))) return FR_NO_FILESYSTEM;
  uint32_t rsvd = ld16(b + 14);
  uint32_t nfats = b[16];
  uint32_t nroot = ld16(b + 17);
  uint64_t tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
  uint32_t fatsz = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
  if (rsvd == 0 || (nfats != 1 && nfats != 2) || fatsz == 0 || tot == 0) return FR_NO_FILESYSTEM;
  // The root entry count must fill whole sectors.
  if (nroot % (bps / kEntSize)) return FR_NO_FILESYSTEM;
  // The volume must fit on the disk from base onward.
  if (base + tot > disk_sectors) return FR_NO_FILESYSTEM;
  uint64_t rootsecs = (uint64_t(nroot) * kEntSize + bps - 1) / bps;
  uint64_t meta = rsvd + uint64_t(nfats) * fatsz + rootsecs;
  if (meta >= tot) return FR_NO_FILESYSTEM;
  uint64_t nclst = (tot - meta) / spc;
  if (nclst == 0 || nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
  // The FAT width follows from the cluster count alone: under 4085 clusters is FAT12, under 65525
  // is FAT16, anything else is FAT32.
  uint8_t type = nclst < 4085 ? 12 : nclst < 65525 ? 16 : 32;
  uint64_t need;  // FAT bytes the clusters need
  if (type == 32) {
    if (nroot != 0 || ld16(b + 22) != 0 || ld16(b + 42) != 0) return FR_NO_FILESYSTEM;
    need = (nclst + 2) * 4;
  } else {
    if (nroot == 0) return FR_NO_FILESYSTEM;
    // FAT12 needs 1.5 bytes per entry, rounded up. For nclst=1000 that is (1002*3+1)/2 = 1503
    // bytes.
    need = type == 16 ? (nclst + 2) * 2 : ((nclst + 2) * 3 + 1) / 2;
  }
  if (uint64_t(fatsz) * bps < need) return FR_NO_FILESYSTEM;
  fs->fs_type = type;
  fs->csize = spc;
  fs->n_fats = uint8_t(nfats);
  fs->n_rootdir = nroot;
  fs->fsize = fatsz;
  // Cluster numbers start at 2, so the entry count is two more than the cluster count.
  fs->n_fatent = uint32_t(nclst + 2);
  fs->volbase = base;
  fs->n_sectors = tot;
  fs->fatbase = base + rsvd;
  fs->dirbase = fs->fatbase + uint64_t(nfats) * fatsz;
  fs->database = fs->dirbase + rootsecs;
  // 0xFFFFFFFF means unknown. load_fsinfo may replace it, and f_getfree recounts when it is still
  // unknown.
  fs->free_clst = 0xFFFFFFFF;
  fs->last_clst = 0xFFFFFFFF;
  fs->fsi_sector = 0;
  if (type == 32) {
    fs->root_clust = ld32(b + 44);
    if (!valid_clust(fs, fs->root_clust)) return FR_NO_FILESYSTEM;
    uint32_t fsi = ld16(b + 48);
    // The FSInfo sector is used only when it lies inside the reserved area.
    if (fsi != 0 && fsi != 0xFFFF && fsi < rsvd) fs->fsi_sector = base + fsi;
  } else {
    fs->root_clust = 0;
  }
  return FR_OK;
}

// Reads FSInfo's hints; a damaged FSInfo only leaves them unknown.
fat_result load_fsinfo(fat_fs* fs) {
  if (!fs->fsi_sector) return FR_OK;
  fat_result r = move_window(fs, fs->fsi_sector);
  if (r != FR_OK) return r;
  const uint8_t* w = fs->win;
  if (ld32(w) != 0x41615252 || ld32(w + 484) != 0x61417272 || ld32(w + 508) != 0xAA550000)
    return FR_OK;
  uint32_t fc = ld32(w + 488), nf = ld32(w + 492);
  // A free count larger than the number of data clusters is ignored and stays unknown.
  if (fc <= fs->n_fatent - 2) fs->free_clst = fc;
  if (valid_clust(fs, nf)) fs->last_clst = nf;
  return FR_OK;
}

// Checks the drive, reads sector 0 and parses it as a volume. If that fails and sector 0 looks
// like an MBR, it parses the first partition instead. On FAT it then loads the FSInfo hints.
fat_result mount(fat_fs* fs) {
  const fat_disk* d = fs->disk;
  int st = d->status(d->context);
  if (st & STA_NOINIT) return FR_NOT_READY;
  fs->write_protected = (st & STA_PROTECT) != 0;
  uint16_t ss = 0;
  uint64_t count = 0;
  if (d->ioctl(d->context, GET_SECTOR_SIZE, &ss) != RES_OK) return FR_DISK_ERR;
  // The sector size must be a power of two between FAT_MIN_SS and FAT_MAX_SS, so one sector always
  // fits the window.
  if (ss < FAT_MIN_SS || ss > FAT_MAX_SS || (ss & (ss - 1))) return FR_DISK_ERR;
  if (d->ioctl(d->context, GET_SECTOR_COUNT, &count) != RES_OK) return FR_DISK_ERR;
  fs->ssize = ss;
  // Resetting the window state makes move_window(0) really read sector 0, and no stale dirty
  // buffer gets written.
  fs->winsect = UINT64_MAX;
  fs->wdirty = false;
  fs->fsi_dirty = false;
  fat_result r = move_window(fs, 0);
  if (r != FR_OK) return r;
  // The volume is treated as exFAT when bytes 3 to 10 of the boot sector hold "EXFAT   ".
  const auto parse = [&](uint64_t base) {
    return std::memcmp(fs->win + 3, "EXFAT   ", 8) == 0 ? ex_mount(fs, base, count)
                                                       : parse_bpb(fs, base, count);
  };
  r = parse(0);
  // Only the first partition entry is tried. Partition types 0 and 0xEE, and start sectors beyond
  // the disk, are skipped.
  if (r == FR_NO_FILESYSTEM && ld16(fs->win + 510) == 0xAA55 && !is_exfat(fs)) {
    // An MBR: try the first partition of a FAT type.
    const uint8_t* pe = fs->win + 446;
    uint64_t base = ld32(pe + 8);
    uint8_t ptype = pe[4];
    if (base != 0 && ptype != 0 && ptype != 0xEE && base < count) {
      if ((r = move_window(fs, base)) != FR_OK) return r;
      r = parse(base);
    }
  }
  // Any failure leaves fs_type 0, so check_fs rejects later calls.
  if (r != FR_OK) {
    fs->fs_type = 0;
    return r;
  }
  return is_exfat(fs) ? FR_OK : load_fsinfo(fs);
}

}  // namespace

// Clears every field before the window, keeps the buffer itself, and bumps id. The mount then runs
// under the volume lock.
fat_result f_mount(fat_fs* fs, const fat_disk* disk) {
  if (!fs || !disk || !disk->read || !disk->write || !disk->ioctl || !disk->status)
    return FR_INVALID_PARAMETER;
  lock_forget(fs);
  uint32_t id = fs->id;
  // Only the bytes before win are cleared; id is saved first and stored back incremented.
  std::memset(static_cast<void*>(fs), 0, offsetof(fat_fs, win));
  fs->id = id + 1;
  fs->disk = disk;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  fat_result r = mount(fs);
  if (r != FR_OK) fs->fs_type = 0;
  return r;
}

// exFAT teardown and sync are skipped on a write-protected volume. The volume is marked unmounted
// and id is bumped even when the sync fails.
fat_result f_unmount(fat_fs* fs) {
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (!fs->write_protected && is_exfat(fs)) r = ex_unmount(fs);
  if (r == FR_OK) r = fs->write_protected ? FR_OK : sync_fs(fs);
  lock_forget(fs);
  fs->fs_type = 0;
  ++fs->id;
  return r;
}

// Reports free clusters, sectors per cluster and entry count. Any output pointer may be null.
fat_result f_getfree(fat_fs* fs, uint32_t* free_clusters, uint32_t* csize, uint32_t* n_fatent) {
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  // exFAT counts free space through its own helper. On FAT a full scan runs only when free_clst is
  // unknown or out of range, for example 0xFFFFFFFF.
  if (is_exfat(fs)) {
    if ((r = ex_count_free(fs)) != FR_OK) return r;
  } else if (fs->free_clst > fs->n_fatent - 2) {
    uint32_t n = 0;
    for (uint32_t c = 2; c < fs->n_fatent; ++c) {
      uint32_t v = 0;
      if ((r = get_fat(fs, c, &v)) != FR_OK) return r;
      if (v == 0) ++n;
    }
    // The recount becomes the cached value and is marked for the next sync_fs to store in FSInfo.
    fs->free_clst = n;
    fs->fsi_dirty = true;
  }
  if (free_clusters) *free_clusters = fs->free_clst;
  if (csize) *csize = fs->csize;
  if (n_fatent) *n_fatent = fs->n_fatent;
  return FR_OK;
}
