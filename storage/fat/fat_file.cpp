// FAT engine: open files. A handle keeps its position and the cluster holding
// the byte before it (fptr > 0), so sequential I/O follows the chain one link
// per cluster; a seek backwards walks again from the first cluster. Whole
// sectors move straight between the caller's buffer and the disk, partial
// sectors go through the window; a transfer that spans clusters lying one
// after the other on the disk moves them in one disk call. The short entry
// is rewritten by f_sync.
// exFAT files share this code through three cluster hooks (next, grow, cut)
// and add a valid data length: reads past it give zeros, and a write past it
// first fills the gap with zeros.
#include <algorithm>

#include "storage/fat/exfat_internal.h"
#include "storage/fat/fat_internal.h"
#include "storage/fat/fat_lock.h"

using namespace fatint;

namespace {

fat_result validate(fat_file* fp) {
  if (!fp || !fp->fs) return FR_INVALID_OBJECT;
  if (check_fs(fp->fs) != FR_OK || fp->id != fp->fs->id) return FR_INVALID_OBJECT;
  return fp->error ? FR_INT_ERR : FR_OK;
}

uint32_t clust_bytes(const fat_fs* fs) { return fs->csize * fs->ssize; }

// The cluster after c in the file; *next = 0 at its end. A contiguous exFAT
// file ends after its size's clusters, or at c when c lies past them (grown
// but not yet written).
fat_result file_next(fat_file* fp, uint32_t c, uint32_t* next) {
  fat_fs* fs = fp->fs;
  if (!is_exfat(fs)) return next_clust(fs, c, next);
  const uint32_t bpc = clust_bytes(fs);
  uint64_t count = (fp->fsize + bpc - 1) / bpc;
  if (c >= fp->sclust) count = std::max<uint64_t>(count, c - fp->sclust + 1);
  return ex_next(fs, fp->nofat, fp->sclust, uint32_t(count), c, next);
}

// Adds a cluster after last (0: the file's first).
fat_result file_grow(fat_file* fp, uint32_t last, uint32_t* out) {
  fat_fs* fs = fp->fs;
  fp->dirty = true;
  if (!is_exfat(fs)) return create_chain(fs, last, out);
  return ex_grow(fs, &fp->nofat, fp->sclust, last, out);
}

// Drops the window when it holds one of the sectors [s, s + n): write=true the
// caller overwrites them, false it reads them (a dirty window is written first).
fat_result window_overlap(fat_fs* fs, uint64_t s, uint32_t n, bool write) {
  if (fs->winsect == UINT64_MAX || fs->winsect < s || fs->winsect >= s + n) return FR_OK;
  if (write) {
    fs->wdirty = false;
    fs->winsect = UINT64_MAX;
    return FR_OK;
  }
  return sync_window(fs);
}

// Steps fp->clust onto the cluster holding byte fptr (fptr at a cluster
// boundary). extend allocates when the chain ends.
fat_result enter_cluster(fat_file* fp, bool extend) {
  fat_fs* fs = fp->fs;
  fat_result r;
  if (fp->fptr == 0) {
    if (fp->sclust == 0) {
      if (!extend) return FR_INT_ERR;
      if ((r = file_grow(fp, 0, &fp->sclust)) != FR_OK) return r;
    }
    fp->clust = fp->sclust;
    return FR_OK;
  }
  // No file has more clusters than the volume: a longer chain loops.
  if (fp->fptr / clust_bytes(fs) >= fs->n_fatent - 2) return extend ? FR_DENIED : FR_INT_ERR;
  uint32_t next = 0;
  if ((r = file_next(fp, fp->clust, &next)) != FR_OK) return r;
  if (next == 0) {
    if (!extend) return FR_INT_ERR;
    if ((r = file_grow(fp, fp->clust, &next)) != FR_OK) return r;
  }
  fp->clust = next;
  return FR_OK;
}

// Extends a run of whole sectors that reaches the end of fp->clust over the
// clusters that follow it on the disk, as far as the file's chain (grown
// when writing) goes on contiguously and want sectors reach. *last becomes
// the run's last cluster. Any failure just ends the run: the step into the
// next cluster repeats it and reports.
uint32_t contiguous_sectors(fat_file* fp, bool writing, uint32_t want, uint32_t* last) {
  fat_fs* fs = fp->fs;
  uint32_t c = fp->clust, got = 0;
  *last = c;
  const uint64_t first = fp->fptr / clust_bytes(fs) + 1;  // index of the cluster after fp->clust
  // Bounded: every round takes a whole cluster of want, and a file has no
  // more clusters than the volume.
  for (uint64_t k = first; want - got >= fs->csize && k < fs->n_fatent - 2; ++k) {
    uint32_t next = 0;
    if (file_next(fp, c, &next) != FR_OK) break;
    if (next == 0 && (!writing || file_grow(fp, c, &next) != FR_OK)) break;
    if (next != c + 1 || !valid_clust(fs, next)) break;
    c = next;
    got += fs->csize;
  }
  *last = c;
  return got;
}

// Moves data between buf and the file at fptr for len bytes.
fat_result transfer(fat_file* fp, uint8_t* rbuf, const uint8_t* wbuf, uint32_t len,
                    uint32_t* done) {
  fat_fs* fs = fp->fs;
  const uint32_t bpc = clust_bytes(fs), ss = fs->ssize;
  const bool writing = wbuf != nullptr;
  *done = 0;
  if (writing && len > 0) fp->dirty = true;  // also when the volume fills part way
  while (len > 0) {
    const uint32_t in_clust = uint32_t(fp->fptr % bpc);
    if (in_clust == 0) {
      fat_result r = enter_cluster(fp, writing);
      if (r != FR_OK) return r;
    }
    if (!valid_clust(fs, fp->clust)) return FR_INT_ERR;
    uint64_t sect = clust2sect(fs, fp->clust) + in_clust / ss;
    const uint32_t in_sect = uint32_t(fp->fptr % ss);
    uint32_t n;
    fat_result r;
    if (in_sect == 0 && len >= ss) {
      uint32_t nsect = std::min(len / ss, fs->csize - in_clust / ss);
      uint32_t last = fp->clust;
      if (nsect == fs->csize - in_clust / ss) nsect += contiguous_sectors(fp, writing, len / ss - nsect, &last);
      n = nsect * ss;
      if (writing) {
        if ((r = window_overlap(fs, sect, nsect, true)) != FR_OK) return r;
        r = disk_write(fs, wbuf, sect, nsect, true);
      } else {
        if ((r = window_overlap(fs, sect, nsect, false)) != FR_OK) return r;
        r = disk_read(fs, rbuf, sect, nsect);
      }
      if (r != FR_OK) return r;
      fp->clust = last;  // the cluster holding the run's last byte
    } else {
      n = std::min(len, ss - in_sect);
      if ((r = move_window(fs, sect)) != FR_OK) return r;
      if (writing) {
        std::memcpy(fs->win + in_sect, wbuf, n);
        fs->wdirty = true;
        fs->win_data = true;
      } else {
        std::memcpy(rbuf, fs->win + in_sect, n);
      }
    }
    if (writing) wbuf += n; else rbuf += n;
    fp->fptr += n;
    len -= n;
    *done += n;
    if (writing && fp->fptr > fp->fsize) fp->fsize = fp->fptr;
    if (writing && fp->fptr > fp->valid) fp->valid = fp->fptr;
  }
  return FR_OK;
}

fat_result sync_file(fat_file* fp);

// Cuts the file at fptr. The entry is written with the new size first and the
// clusters past it are freed after, so a cut in between loses clusters at
// worst and never leaves an entry on freed clusters.
fat_result cut_at_fptr(fat_file* fp) {
  fat_fs* fs = fp->fs;
  const uint32_t bpc = clust_bytes(fs), old_sclust = fp->sclust;
  const uint64_t old_size = fp->fsize;
  const bool old_nofat = fp->nofat;
  fp->fsize = fp->fptr;
  fp->valid = std::min(fp->valid, fp->fsize);
  fp->dirty = true;
  if (fp->fptr == 0) {
    fp->sclust = 0;
    fp->nofat = false;
  }
  fat_result r = sync_file(fp);
  if (r != FR_OK || old_sclust == 0) return r;
  if (is_exfat(fs) && old_nofat) {
    const uint32_t count = uint32_t((old_size + bpc - 1) / bpc);
    const uint32_t keep = fp->fptr ? uint32_t((fp->fptr - 1) / bpc + 1) : 0;
    return ex_free_from(fs, true, old_sclust + keep, count - keep, 0);
  }
  uint32_t first = old_sclust, prev = 0;
  if (fp->fptr) {
    if ((r = file_next(fp, fp->clust, &first)) != FR_OK || first == 0) return r;
    prev = fp->clust;
  }
  return is_exfat(fs) ? ex_free_from(fs, false, first, 0, prev) : remove_chain(fs, first, prev);
}

fat_result sync_file(fat_file* fp) {
  fat_fs* fs = fp->fs;
  if (is_exfat(fs)) return ex_sync_file(fp);
  fat_result r;
  if (fp->dirty) {
    if ((r = move_window(fs, fp->dir_sect)) != FR_OK) return r;
    uint8_t* e = fs->win + fp->dir_off;
    uint32_t t = now(fs);
    e[DIR_Attr] |= AM_ARC;
    st_clust(fs, e, fp->sclust);
    st32(e + DIR_FileSize, uint32_t(fp->fsize));
    st16(e + DIR_ModTime, uint16_t(t));
    st16(e + DIR_ModDate, uint16_t(t >> 16));
    st16(e + DIR_LstAccDate, uint16_t(t >> 16));
    fs->wdirty = true;
    fp->dirty = false;
  }
  return sync_fs(fs);
}

fat_result open_locked_entry(fat_fs* fs, fat_file* fp, const Found& f, uint8_t mode);

// Opens (and with a create mode makes) a file of a FAT12/16/32 volume and
// records it in the open-file table.
fat_result open_fat_entry(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode) {
  fat_dir dir;
  std::u16string last;
  Found f;
  const bool creates = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
  CreateScan scan;  // the look-up's pass also serves the create
  fat_result r = resolve(fs, path, &dir, &last, &f, creates ? &scan : nullptr);
  if (r == FR_OK) {
    if (mode & FA_CREATE_NEW) return FR_EXIST;
    if (f.ent[DIR_Attr] & AM_DIR)  // a directory is no file to read and is denied to writers
      return (mode & (FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) ? FR_DENIED : FR_NO_FILE;
    if ((mode & (FA_WRITE | FA_CREATE_ALWAYS)) && (f.ent[DIR_Attr] & AM_RDO)) return FR_DENIED;
  } else if (r == FR_NO_FILE && creates) {
    if (!lock_room()) return FR_TOO_MANY_OPEN_FILES;
    if ((r = dir_open_clust(fs, &dir, dir.sclust)) != FR_OK) return r;
    if ((r = dir_register(&dir, last, AM_ARC, 0, &f, &scan)) != FR_OK) return r;
  } else {
    return r;
  }
  if ((r = lock_open(fs, f.sect, f.off, (mode & ~FA_READ) != 0)) != FR_OK) return r;
  r = open_locked_entry(fs, fp, f, mode);
  if (r != FR_OK) lock_close(fs, f.sect, f.off);
  return r;
}

// open_fat_entry's second half: the handle on the found entry, which the
// open-file table already holds.
fat_result open_locked_entry(fat_fs* fs, fat_file* fp, const Found& f, uint8_t mode) {
  *fp = fat_file{};
  fp->fs = fs;
  fp->id = fs->id;
  fp->mode = mode & (FA_READ | FA_WRITE);
  fp->attr = f.ent[DIR_Attr];
  fp->sclust = ld_clust(fs, f.ent);
  fp->fsize = ld32(f.ent + DIR_FileSize);
  fp->dir_sect = f.sect;
  fp->dir_off = f.off;
  if (fp->sclust != 0 && !valid_clust(fs, fp->sclust)) return FR_INT_ERR;
  return FR_OK;
}

fat_result open_entry(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode) {
  fat_result r = is_exfat(fs) ? ex_open(fs, fp, path, mode) : open_fat_entry(fs, fp, path, mode);
  if (r != FR_OK || !(mode & FA_CREATE_ALWAYS) || (!fp->sclust && !fp->fsize)) return r;
  fp->fptr = 0;
  r = cut_at_fptr(fp);
  if (r != FR_OK && !is_exfat(fs)) lock_close(fs, fp->dir_sect, fp->dir_off);  // the open failed
  return r;
}

fat_result seek(fat_file* fp, uint64_t pos) {
  fat_fs* fs = fp->fs;
  const bool writable = fp->mode & FA_WRITE;
  if (pos > fp->fsize && !writable) pos = fp->fsize;
  if (pos > f_size_max(fs)) return FR_DENIED;
  const uint32_t bpc = clust_bytes(fs);
  const uint64_t target = pos;
  if (target == 0) {
    fp->fptr = 0;
    return FR_OK;
  }
  const uint64_t want = (target - 1) / bpc;  // cluster index holding byte target-1
  if (want >= fs->n_fatent - 2) return writable ? FR_DENIED : FR_INT_ERR;
  uint64_t have;
  if (fp->fptr > 0 && (fp->fptr - 1) / bpc <= want) {
    have = (fp->fptr - 1) / bpc;
  } else {
    fp->fptr = 0;
    fat_result r = enter_cluster(fp, writable);
    if (r != FR_OK) return r;
    have = 0;
  }
  for (uint32_t n = 0; have < want; ++n, ++have) {
    if (n >= fs->n_fatent) return FR_INT_ERR;
    uint32_t next = 0;
    fat_result r = file_next(fp, fp->clust, &next);
    if (r != FR_OK) return r;
    if (next == 0) {
      if (!writable) return FR_INT_ERR;
      if ((r = file_grow(fp, fp->clust, &next)) != FR_OK) return r;
    }
    fp->clust = next;
  }
  fp->fptr = target;
  if (target > fp->fsize) {
    fp->fsize = target;
    fp->dirty = true;
  }
  return FR_OK;
}

// Writes zeros from the valid data length up to fptr (exFAT).
fat_result fill_gap(fat_file* fp) {
  if (!is_exfat(fp->fs) || fp->fptr <= fp->valid) return FR_OK;
  static const uint8_t kZero[FAT_MAX_SS] = {};
  const uint64_t target = fp->fptr;
  fat_result r = seek(fp, fp->valid);
  while (r == FR_OK && fp->fptr < target) {
    uint32_t done = 0;
    r = transfer(fp, nullptr, kZero, uint32_t(std::min<uint64_t>(target - fp->fptr, sizeof kZero)), &done);
  }
  return r;
}

}  // namespace

fat_result f_open(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode) {
  if (!fp || !path) return FR_INVALID_PARAMETER;
  fp->fs = nullptr;
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (fs->write_protected && (mode & (FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)))
    return FR_WRITE_PROTECTED;
  r = open_entry(fs, fp, path, mode);
  if (r == FR_OK && (mode & FA_OPEN_APPEND) == FA_OPEN_APPEND) r = seek(fp, fp->fsize);
  if (r != FR_OK) fp->fs = nullptr;
  return r;
}

fat_result f_read(fat_file* fp, void* buffer, uint32_t len, uint32_t* done) {
  uint32_t dummy;
  if (!done) done = &dummy;
  *done = 0;
  fat_result r = validate(fp);
  if (r != FR_OK) return r;
  if (!(fp->mode & FA_READ)) return FR_DENIED;
  VolumeLock lock(fp->fs);
  if (!lock.granted()) return FR_TIMEOUT;
  len = uint32_t(std::min<uint64_t>(len, fp->fptr < fp->fsize ? fp->fsize - fp->fptr : 0));
  const uint64_t valid = is_exfat(fp->fs) ? fp->valid : fp->fsize;
  const uint32_t stored = fp->fptr < valid ? uint32_t(std::min<uint64_t>(len, valid - fp->fptr)) : 0u;
  r = transfer(fp, static_cast<uint8_t*>(buffer), nullptr, stored, done);
  if (r == FR_OK && stored < len) {  // past the valid data: zeros
    std::memset(static_cast<uint8_t*>(buffer) + stored, 0, len - stored);
    if ((r = seek(fp, uint64_t(fp->fptr) + (len - stored))) == FR_OK) *done = len;
  }
  if (r == FR_INT_ERR) fp->error = true;
  return r;
}

fat_result f_write(fat_file* fp, const void* buffer, uint32_t len, uint32_t* done) {
  uint32_t dummy;
  if (!done) done = &dummy;
  *done = 0;
  fat_result r = validate(fp);
  if (r != FR_OK) return r;
  if (!(fp->mode & FA_WRITE)) return FR_DENIED;
  VolumeLock lock(fp->fs);
  if (!lock.granted()) return FR_TIMEOUT;
  len = uint32_t(std::min<uint64_t>(len, fp->fptr < f_size_max(fp->fs) ? f_size_max(fp->fs) - fp->fptr : 0));
  r = fill_gap(fp);
  if (r == FR_OK) r = transfer(fp, nullptr, static_cast<const uint8_t*>(buffer), len, done);
  if (r == FR_DENIED) return FR_OK;  // the volume is full: a short count
  if (r == FR_INT_ERR) fp->error = true;
  return r;
}

fat_result f_lseek(fat_file* fp, uint64_t pos) {
  fat_result r = validate(fp);
  if (r != FR_OK) return r;
  VolumeLock lock(fp->fs);
  if (!lock.granted()) return FR_TIMEOUT;
  r = seek(fp, pos);
  if (r == FR_INT_ERR) fp->error = true;
  return r;
}

fat_result f_truncate(fat_file* fp) {
  fat_result r = validate(fp);
  if (r != FR_OK) return r;
  if (!(fp->mode & FA_WRITE)) return FR_DENIED;
  VolumeLock lock(fp->fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (fp->fptr >= fp->fsize) return FR_OK;
  return cut_at_fptr(fp);
}

fat_result f_sync(fat_file* fp) {
  fat_result r = validate(fp);
  if (r != FR_OK) return r;
  VolumeLock lock(fp->fs);
  if (!lock.granted()) return FR_TIMEOUT;
  return (fp->mode & FA_WRITE) ? sync_file(fp) : FR_OK;
}

fat_result f_close(fat_file* fp) {
  fat_result r = validate(fp);
  if (r == FR_INT_ERR) {
    lock_close(fp->fs, fp->dir_sect, fp->dir_off);
    fp->fs = nullptr;
    return r;
  }
  if (r != FR_OK) return r;
  {
    VolumeLock lock(fp->fs);
    if (!lock.granted()) return FR_TIMEOUT;
    if (fp->mode & FA_WRITE) r = sync_file(fp);
  }
  lock_close(fp->fs, fp->dir_sect, fp->dir_off);
  fp->fs = nullptr;
  return r;
}
