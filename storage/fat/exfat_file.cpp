// exFAT files: opening (with creation) and writing the entry
// set back. Reading, writing and seeking are the FAT engine's, which asks
// fat_file.cpp's cluster hooks for the next cluster: c + 1 in a contiguous
// file, the FAT link otherwise. A handle keeps where its entry set lies (the
// parent directory and the set's index), so f_sync rewrites the set in place
// with a fresh checksum.
#include "storage/fat/exfat_internal.h"

namespace fatint {

fat_result ex_open(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode) {
  ExDir dir;
  std::u16string last;
  ExFound f;
  fat_result r = ex_resolve(fs, path, &dir, &last, &f);
  if (r == FR_OK) {
    if (mode & FA_CREATE_NEW) return FR_EXIST;
    if (f.attr() & AM_DIR)
      return (mode & (FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) ? FR_DENIED : FR_NO_FILE;
    if ((mode & (FA_WRITE | FA_CREATE_ALWAYS)) && (f.attr() & AM_RDO)) return FR_DENIED;
  } else if (r == FR_NO_FILE && (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS))) {
    if ((r = ex_create(fs, &dir, last, nullptr, AM_ARC, &f)) != FR_OK) return r;
  } else {
    return r;
  }
  *fp = fat_file{};
  fp->fs = fs;
  fp->id = fs->id;
  fp->mode = mode & (FA_READ | FA_WRITE);
  fp->attr = uint8_t(f.attr());
  fp->sclust = f.sclust();
  fp->fsize = f.size();
  fp->valid = std::min(f.valid(), f.size());
  fp->nofat = f.nofat();
  fp->dir_clust = f.parent.sclust;
  fp->dir_nofat = f.parent.nofat;
  fp->dir_size = f.parent.size;
  fp->dir_index = f.index;
  const uint32_t bpc = fs->csize * fs->ssize;
  if (fp->fsize > f_size_max(fs)) return FR_INT_ERR;
  const uint64_t count = (fp->fsize + bpc - 1) / bpc;
  if (fp->sclust == 0 ? fp->fsize != 0 : !valid_clust(fs, fp->sclust)) return FR_INT_ERR;
  if (fp->nofat && fp->sclust + count > fs->n_fatent) return FR_INT_ERR;
  return FR_OK;
}

fat_result ex_sync_file(fat_file* fp) {
  fat_fs* fs = fp->fs;
  if (fp->dirty) {
    const ExDir dir{fp->dir_clust, fp->dir_nofat, fp->dir_size};
    uint8_t set[kExMaxSet * kEntSize];
    fat_result r = ex_load_set(fs, dir, fp->dir_index, set, 2);
    if (r != FR_OK) return r;
    const uint32_t entries = set[XF_SecCount] + 1u;
    if (set[0] != EX_FILE || set[kEntSize] != EX_STREAM || entries > kExMaxSet) return FR_INT_ERR;
    if ((r = ex_load_set(fs, dir, fp->dir_index, set, entries)) != FR_OK) return r;
    const uint32_t t = now(fs);
    st16(set + XF_Attr, uint16_t(ld16(set + XF_Attr) | AM_ARC));
    st32(set + XF_Modify, t);
    st32(set + XF_Access, t);
    set[XF_Modify10ms] = 0;
    uint8_t* s = set + kEntSize;
    s[XS_Flags] = uint8_t(XS_ALLOC | (fp->nofat && fp->sclust ? XS_NOFAT : 0));
    st32(s + XS_Clust, fp->sclust);
    st64(s + XS_Size, fp->fsize);
    st64(s + XS_Valid, std::min(fp->valid, fp->fsize));
    if ((r = ex_store_set(fs, dir, fp->dir_index, set, entries)) != FR_OK) return r;
    fp->dirty = false;
  }
  return sync_fs(fs);
}

}  // namespace fatint
