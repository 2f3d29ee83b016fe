// FAT engine: formatting (f_mkfs).
//
// The whole disk becomes one volume without a partition table. The type
// follows from the cluster count the layout yields (under 4085 FAT12, under
// 65525 FAT16, else FAT32); by default volumes up to 128 MiB get FAT12/16 and
// larger ones FAT32, with the cluster size picked so the count fits the type.
// Volumes over 32 GiB get exFAT when it is allowed (exfat_mkfs.cpp), and so
// does a request for exFAT alone. The work buffer only holds zeroed sectors
// for clearing the metadata area.
#include <algorithm>
#include <cstring>

#include "storage/fat/exfat_internal.h"

using namespace fatint;

namespace {

struct Layout {
  uint8_t type = 0;       // 12, 16, 32
  uint32_t ss = 0;
  uint64_t tot = 0;       // sectors in the volume
  uint32_t spc = 0;       // sectors per cluster
  uint32_t rsvd = 0;
  uint32_t nfats = 0;
  uint32_t nroot = 0;     // root entries (FAT12/16)
  uint32_t fatsz = 0;     // sectors per FAT
  uint64_t nclst = 0;     // data clusters
};

uint8_t type_of(uint64_t nclst) { return nclst < 4085 ? 12 : nclst < 65525 ? 16 : 32; }

uint64_t fat_bytes(uint8_t type, uint64_t entries) {
  return type == 12 ? (entries * 3 + 1) / 2 : entries * (type == 16 ? 2 : 4);
}

// Sizes the FAT for type and cluster size; false when no data cluster is left.
bool size_layout(Layout* l, uint8_t type) {
  l->type = type;
  l->rsvd = type == 32 ? 32 : 1;
  uint32_t nroot = type == 32 ? 0 : l->nroot;
  uint64_t rootsecs = (uint64_t(nroot) * kEntSize + l->ss - 1) / l->ss;
  uint64_t fixed = l->rsvd + rootsecs;
  if (fixed >= l->tot) return false;
  uint64_t nclst = (l->tot - fixed) / l->spc;
  uint64_t fatsz = 0;
  for (int i = 0; i < 8; ++i) {  // converges in two or three rounds
    fatsz = (fat_bytes(type, nclst + 2) + l->ss - 1) / l->ss;
    uint64_t meta = fixed + l->nfats * fatsz;
    if (meta >= l->tot) return false;
    uint64_t next = (l->tot - meta) / l->spc;
    if (next == nclst) break;
    nclst = next;
  }
  if (fatsz > 0xFFFFFFFFu || nclst == 0) return false;
  // A FAT must hold every cluster: recheck after the last round.
  if (uint64_t(fatsz) * l->ss < fat_bytes(type, nclst + 2)) return false;
  l->fatsz = uint32_t(fatsz);
  l->nclst = nclst;
  return true;
}

// Tries FAT12/16 with the smallest cluster that keeps the count under 65525.
bool plan_fat16(Layout* l, uint32_t au) {
  for (uint32_t spc = au ? au : 1; spc <= 128; spc *= 2) {
    if (uint64_t(spc) * l->ss > 65536) break;
    l->spc = spc;
    for (uint8_t type : {uint8_t(12), uint8_t(16)}) {
      if (size_layout(l, type) && type_of(l->nclst) == type && l->nclst >= 16) return true;
    }
    if (au) break;
  }
  return false;
}

bool plan_fat32(Layout* l, uint32_t au) {
  uint64_t bytes = l->tot * l->ss;
  uint32_t pick = bytes <= (8ull << 30) ? 4096 : bytes <= (16ull << 30) ? 8192
                  : bytes <= (32ull << 30) ? 16384 : 32768;
  uint32_t spc = au ? au : std::max<uint32_t>(1, pick / l->ss);
  for (; spc >= 1; spc /= 2) {  // a smaller cluster when the count is too low
    l->spc = spc;
    if (size_layout(l, 32) && type_of(l->nclst) == 32 && l->nclst <= 0x0FFFFFF5) return true;
    if (au) break;
  }
  return false;
}

void put_label_fields(uint8_t* b, uint32_t at, uint32_t serial, const char* fstype) {
  b[at] = 0x80;         // drive number
  b[at + 2] = 0x29;     // extended boot signature
  st32(b + at + 3, serial);
  std::memcpy(b + at + 7, "NO NAME    ", 11);
  std::memcpy(b + at + 18, fstype, 8);
}

void build_boot(const Layout& l, uint32_t serial, uint8_t* b) {
  std::memset(b, 0, l.ss);
  b[0] = 0xEB;
  b[1] = l.type == 32 ? 0x58 : 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "WIREDIAL", 8);
  st16(b + 11, uint16_t(l.ss));
  b[13] = uint8_t(l.spc);
  st16(b + 14, uint16_t(l.rsvd));
  b[16] = uint8_t(l.nfats);
  st16(b + 17, uint16_t(l.type == 32 ? 0 : l.nroot));
  if (l.tot < 0x10000) st16(b + 19, uint16_t(l.tot)); else st32(b + 32, uint32_t(l.tot));
  b[21] = 0xF8;
  st16(b + 24, 63);
  st16(b + 26, 255);
  if (l.type == 32) {
    st32(b + 36, l.fatsz);
    st32(b + 44, 2);    // root cluster
    st16(b + 48, 1);    // FSInfo sector
    st16(b + 50, 6);    // backup boot sector
    put_label_fields(b, 64, serial, "FAT32   ");
  } else {
    st16(b + 22, uint16_t(l.fatsz));
    put_label_fields(b, 36, serial, l.type == 12 ? "FAT12   " : "FAT16   ");
  }
  b[510] = 0x55;
  b[511] = 0xAA;
}

void build_fsinfo(const Layout& l, uint8_t* b) {
  std::memset(b, 0, l.ss);
  st32(b, 0x41615252);
  st32(b + 484, 0x61417272);
  st32(b + 488, uint32_t(l.nclst - 1));  // the root takes cluster 2
  st32(b + 492, 2);
  st32(b + 508, 0xAA550000);
}

struct Writer {
  const fat_disk* disk;
  uint8_t* work;
  uint32_t work_sectors;
  uint32_t ss;

  fat_result put(const uint8_t* b, uint64_t sector) {
    return disk->write(disk->context, b, sector, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
  }
  // Zeroes n sectors from first.
  fat_result zero(uint64_t first, uint64_t n) {
    std::memset(work, 0, size_t(work_sectors) * ss);
    while (n > 0) {
      uint32_t k = uint32_t(std::min<uint64_t>(n, work_sectors));
      if (disk->write(disk->context, work, first, k) != RES_OK) return FR_DISK_ERR;
      first += k;
      n -= k;
    }
    return FR_OK;
  }
};

}  // namespace

fat_result f_mkfs(const fat_disk* disk, const fat_mkfs_opt* opt, void* work, size_t len) {
  if (!disk || !disk->write || !disk->ioctl || !disk->status || !work) return FR_INVALID_PARAMETER;
  int st = disk->status(disk->context);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
  uint16_t ss = 0;
  uint64_t count = 0;
  if (disk->ioctl(disk->context, GET_SECTOR_SIZE, &ss) != RES_OK ||
      disk->ioctl(disk->context, GET_SECTOR_COUNT, &count) != RES_OK)
    return FR_DISK_ERR;
  if (ss < FAT_MIN_SS || ss > FAT_MAX_SS || (ss & (ss - 1))) return FR_DISK_ERR;
  if (len < ss) return FR_NOT_ENOUGH_CORE;
  fat_mkfs_opt o = opt ? *opt : fat_mkfs_opt{};
  if (o.fmt == 0) o.fmt = FM_ANY;
  if (o.n_fat == 0) o.n_fat = 2;
  if (o.n_root == 0) o.n_root = 512;
  uint32_t au = o.au_size / ss;
  const bool huge = count * ss > (32ull << 30);
  if ((o.fmt & FM_EXFAT) && (huge || !(o.fmt & (FM_FAT | FM_FAT32)))) {
    if (o.au_size && (o.au_size % ss || (au & (au - 1)) || o.au_size > (32u << 20)))
      return FR_INVALID_PARAMETER;
    return ex_mkfs(disk, ss, count, au, static_cast<uint8_t*>(work), len);
  }
  if (o.n_fat > 2 || (o.au_size && (o.au_size % ss || (au & (au - 1)) || au > 128)) ||
      o.n_root % (ss / kEntSize) || o.n_root > 0xFFFF || !(o.fmt & (FM_FAT | FM_FAT32)))
    return FR_INVALID_PARAMETER;

  Layout l;
  l.ss = ss;
  l.tot = std::min<uint64_t>(count, 0xFFFFFFFFu);
  l.nfats = o.n_fat;
  l.nroot = o.n_root;
  bool big = l.tot * ss > (128ull << 20);
  bool ok = false;
  if ((o.fmt & FM_FAT32) && (big || !(o.fmt & FM_FAT))) ok = plan_fat32(&l, au);
  if (!ok && (o.fmt & FM_FAT)) ok = plan_fat16(&l, au);
  if (!ok && (o.fmt & FM_FAT32) && !big) ok = plan_fat32(&l, au);
  if (!ok) return FR_MKFS_ABORTED;

  Writer w{disk, static_cast<uint8_t*>(work), uint32_t(len / ss), ss};
  uint64_t fatbase = l.rsvd;
  uint64_t rootsecs = l.type == 32 ? l.spc : (uint64_t(l.nroot) * kEntSize + ss - 1) / ss;
  fat_result r = w.zero(0, fatbase + uint64_t(l.nfats) * l.fatsz + rootsecs);
  if (r != FR_OK) return r;

  uint32_t serial = disk->time ? disk->time(disk->context) : 0x50210000u;
  serial ^= uint32_t(l.tot * 2654435761u);
  uint8_t* b = w.work;
  for (uint32_t i = 0; i < l.nfats; ++i) {  // first FAT sector: media and end marks
    std::memset(b, 0, ss);
    if (l.type == 12) {
      b[0] = 0xF8; b[1] = 0xFF; b[2] = 0xFF;
    } else if (l.type == 16) {
      st16(b, 0xFFF8); st16(b + 2, 0xFFFF);
    } else {
      st32(b, 0x0FFFFFF8); st32(b + 4, 0x0FFFFFFF); st32(b + 8, 0x0FFFFFFF);
    }
    if ((r = w.put(b, fatbase + uint64_t(i) * l.fatsz)) != FR_OK) return r;
  }
  if (l.type == 32) {
    build_fsinfo(l, b);
    if ((r = w.put(b, 1)) != FR_OK || (r = w.put(b, 7)) != FR_OK) return r;
    std::memset(b, 0, ss);
    b[510] = 0x55;
    b[511] = 0xAA;
    if ((r = w.put(b, 2)) != FR_OK || (r = w.put(b, 8)) != FR_OK) return r;
  }
  build_boot(l, serial, b);
  if (l.type == 32 && (r = w.put(b, 6)) != FR_OK) return r;
  if ((r = w.put(b, 0)) != FR_OK) return r;
  return disk->ioctl(disk->context, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}
