// FAT engine: FAT12, FAT16 and FAT32 volumes with VFAT long names (files up
// to 4 GiB - 1), and exFAT volumes (sizes and positions of 64 bits: files as
// large as the volume holds).
//
// This header is the engine's whole public API. The caller owns every
// structure declared here (fat_fs, fat_file, fat_dir, fat_disk) and keeps the
// disk description alive from f_mount to f_unmount. The engine reaches storage
// only through the disk hooks (read/write whole sectors, ioctl for the sector
// size and count and for sync), and takes the lock hook around every public
// call, so one fat_fs may be shared between threads when lock/unlock are set;
// a lock hook that times out makes the call return FR_TIMEOUT.
//
// RAM: one sector window of up to FAT_MAX_SS bytes per volume, and on exFAT
// the places where the volume's up-case table differs from ours (2 KiB at
// most; a volume whose table differs more mounts write-protected); files and
// directory handles hold no buffer of their own and go through the window.
//
// Paths are relative to the volume, separated by '/' (a leading '/' and
// repeated slashes are ignored), UTF-8, matched case-insensitively against both
// the long and the 8.3 name of each entry (simple Unicode upper case of the
// Basic Multilingual Plane; on exFAT the volume's up-case table). exFAT
// directories have no "." and ".." entries.
//
// Every call returns a fat_result. A volume that breaks the format gives
// FR_NO_FILESYSTEM at mount or FR_INT_ERR later; every walk over on-disk data
// is bounded (cluster chains by the cluster count, directories by 65536
// entries, exFAT directories by their size), so no volume content can make a
// call loop forever.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t FAT_MIN_SS = 512;
constexpr uint32_t FAT_MAX_SS = 4096;
constexpr uint32_t FAT_NAME_MAX = 255;  // UTF-16 units of a long name
constexpr uint8_t FS_EXFAT = 4;         // fat_fs::fs_type of an exFAT volume
constexpr uint32_t FAT_EXFAT_UPDIFF = 512;  // up-case exceptions kept per exFAT volume

enum fat_result : int {
  FR_OK = 0,
  FR_DISK_ERR = 1,             // a disk hook failed
  FR_INT_ERR = 2,              // the volume breaks the format
  FR_NOT_READY = 3,            // the disk is not initialised
  FR_NO_FILE = 4,              // no such file
  FR_NO_PATH = 5,              // a directory on the path is missing
  FR_INVALID_NAME = 6,         // the name cannot be stored
  FR_DENIED = 7,               // directory full, volume full, not empty, wrong access
  FR_EXIST = 8,                // the name already exists
  FR_INVALID_OBJECT = 9,       // the file or directory handle is not open
  FR_WRITE_PROTECTED = 10,     // the disk refuses writes
  FR_INVALID_DRIVE = 11,
  FR_NOT_ENABLED = 12,         // the volume is not mounted
  FR_NO_FILESYSTEM = 13,       // no valid FAT volume on the disk
  FR_MKFS_ABORTED = 14,        // the disk is too small or too large for the format
  FR_TIMEOUT = 15,             // the volume lock was not granted in time
  FR_LOCKED = 16,
  FR_NOT_ENOUGH_CORE = 17,
  FR_TOO_MANY_OPEN_FILES = 18,
  FR_INVALID_PARAMETER = 19,
};

// Open modes (ORed).
enum fat_mode : uint8_t {
  FA_READ = 0x01,
  FA_WRITE = 0x02,
  FA_CREATE_NEW = 0x04,        // create; FR_EXIST when it exists
  FA_CREATE_ALWAYS = 0x08,     // create or truncate
  FA_OPEN_ALWAYS = 0x10,       // open, creating when missing
  FA_OPEN_APPEND = 0x30,       // open-always and start at the end
};

// Attribute bits of a directory entry.
enum fat_attr : uint8_t {
  AM_RDO = 0x01, AM_HID = 0x02, AM_SYS = 0x04, AM_VOL = 0x08, AM_DIR = 0x10, AM_ARC = 0x20,
};

// Disk hook results and status bits.
enum fat_disk_result : int { RES_OK = 0, RES_ERROR = 1, RES_NOTRDY = 3, RES_PARERR = 4 };
enum fat_disk_status : int { STA_NOINIT = 0x01, STA_PROTECT = 0x04 };
enum fat_ioctl : int {
  CTRL_SYNC = 0,               // flush the device's own caches; no argument
  GET_SECTOR_COUNT = 1,        // uint64_t*
  GET_SECTOR_SIZE = 2,         // uint16_t*: 512, 1024, 2048 or 4096
  GET_BLOCK_SIZE = 3,          // uint32_t*: erase block in sectors
};

struct fat_disk {
  void* context;  // handed back to every hook untouched
  int (*status)(void* context);  // STA_* bits; 0 when ready and writable
  int (*read)(void* context, uint8_t* buffer, uint64_t sector, uint32_t count);
  int (*write)(void* context, const uint8_t* buffer, uint64_t sector, uint32_t count);
  // Optional: writes sectors that hold only data of the file being written
  // (never a FAT, directory or boot sector). A disk that protects its writes
  // against power loss may skip that for these, since no other file or
  // structure depends on them. Unset: write serves for them too.
  int (*write_data)(void* context, const uint8_t* buffer, uint64_t sector, uint32_t count);
  int (*ioctl)(void* context, int command, void* argument);
  // Optional: the current time packed as FAT time (year-1980 << 25 | month <<
  // 21 | day << 16 | hour << 11 | minute << 5 | seconds / 2). Unset: 2020-01-01.
  uint32_t (*time)(void* context);
  // Optional (both or neither): lock returns non-zero when granted.
  int (*lock)(void* context);
  void (*unlock)(void* context);
  // A power cut may tear a write of this disk (nothing under it makes
  // writes atomic). The engine then keeps the sectors whose loss would lose
  // the whole volume out of everyday writes: it never rewrites the boot
  // sector (exFAT's VolumeDirty flag and PercentInUse stay as found; a flag
  // never set only means no check is asked for after a cut), and it puts no
  // new exFAT entry set into the root directory's first sector, which holds
  // the allocation bitmap and up-case table entries.
  bool tearable = false;
};

// A mounted volume. All fields are the engine's; the caller only allocates it.
struct fat_fs {
  const fat_disk* disk;     // set by f_mount
  uint8_t fs_type;          // 0 unmounted, 12, 16, 32 or FS_EXFAT
  uint8_t n_fats;           // FAT copies (1 or 2)
  bool write_protected;     // the disk status had STA_PROTECT at mount
  bool fsi_dirty;           // FSInfo needs writing at the next sync
  uint32_t ssize;           // bytes per sector
  uint32_t csize;           // sectors per cluster
  uint32_t n_fatent;        // clusters + 2
  uint32_t fsize;           // sectors per FAT copy
  uint32_t n_rootdir;       // root entries (FAT12/16)
  uint32_t root_clust;      // root directory cluster (FAT32)
  uint32_t free_clst;       // free clusters; 0xFFFFFFFF unknown
  uint32_t last_clst;       // last allocated cluster (allocation hint)
  uint64_t volbase;         // first sector of the volume
  uint64_t fatbase;         // first FAT sector
  uint64_t dirbase;         // root directory sector (FAT12/16)
  uint64_t database;        // first data sector (cluster 2)
  uint64_t fsi_sector;      // FSInfo sector (FAT32), 0 none
  uint64_t n_sectors;       // sectors in the volume
  uint64_t winsect;         // sector in win; UINT64_MAX none
  bool wdirty;              // win differs from the disk
  bool win_data;            // win holds a sector of file data (written with write_data)
  uint32_t id;              // mount count, invalidates stale handles
  // exFAT only.
  uint64_t bitbase;         // first sector of the allocation bitmap (contiguous)
  bool ex_dirty;            // we set VolumeDirty in the boot sector
  bool ex_was_dirty;        // VolumeDirty was set at mount: it stays set
  bool ex_foreign_upcase;   // the volume up-cases too differently: mounted read-only
  uint16_t ex_nupdiff;      // entries in ex_updiff
  uint16_t ex_updiff[FAT_EXFAT_UPDIFF][2];  // (character, upper case) where the volume's
                                            // up-case table differs from ours, sorted
  uint8_t win[FAT_MAX_SS];  // the sector window
};

// An open file. The engine's; the caller allocates it.
struct fat_file {
  fat_fs* fs;               // volume; null when closed
  uint32_t id;              // fs->id at open
  uint8_t mode;             // FA_READ | FA_WRITE
  uint8_t attr;             // attribute byte
  bool dirty;               // size, start or time changed since the entry was written
  bool error;               // a hard error happened; the handle refuses further I/O
  uint32_t sclust;          // first cluster, 0 for an empty file
  uint32_t clust;           // cluster holding fptr (valid when fptr > 0)
  uint64_t fsize;           // file size
  uint64_t fptr;            // read/write position
  uint64_t dir_sect;        // sector holding the short entry
  uint32_t dir_off;         // byte offset of the short entry in that sector
  // exFAT only.
  uint64_t valid;           // valid data length: bytes past it read as zeros
  bool nofat;               // the clusters are contiguous and have no FAT chain
  bool dir_nofat;           // the parent directory: contiguous,
  uint32_t dir_clust;       // its first cluster,
  uint32_t dir_size;        // its size in bytes (0: follow the FAT chain),
  uint32_t dir_index;       // and the index of the file's entry set in it
};

// An open directory (also used inside the engine for lookups).
struct fat_dir {
  fat_fs* fs;
  uint32_t id;
  uint32_t sclust;          // first cluster; 0 the FAT12/16 fixed root
  uint32_t clust;           // current cluster
  uint64_t sect;            // current sector; 0 at the end
  uint32_t index;           // current entry index
  uint32_t blk_index;       // first entry of the current name (long name start), for removal
  bool nofat;               // exFAT: the directory's clusters are contiguous
  uint32_t size;            // exFAT: size in bytes (0: follow the FAT chain, the root)
};

struct fat_info {
  uint64_t fsize;           // file size; 0 for directories
  uint16_t fdate;           // modification date (FAT packed)
  uint16_t ftime;           // modification time (FAT packed)
  uint8_t fattrib;          // AM_* bits
  char altname[13];         // 8.3 name (empty on exFAT)
  char fname[FAT_NAME_MAX * 3 + 1];  // long name as UTF-8, else the 8.3 name
};

// Format options for f_mkfs.
// FM_FAT: FAT12 or FAT16 by size; FM_FAT32; FM_EXFAT. With several bits the
// size picks: FAT12/16 up to 128 MiB, FAT32 up to 32 GiB, exFAT above.
enum fat_format : uint8_t { FM_FAT = 0x01, FM_FAT32 = 0x02, FM_EXFAT = 0x04, FM_ANY = 0x07 };
struct fat_mkfs_opt {
  uint8_t fmt;              // FM_* bits allowed; 0 = FM_ANY (pick by size)
  uint8_t n_fat;            // FAT copies; 0 = 2 (exFAT always writes one)
  uint32_t au_size;         // cluster size in bytes; 0 = pick by size (exFAT: up to 32 MiB)
  uint32_t n_root;          // FAT12/16 root entries; 0 = 512
};

// Mounts the volume on disk at once (sector 0, or the first partition of an
// MBR). FR_NOT_READY (no init), FR_DISK_ERR, FR_NO_FILESYSTEM,
// FR_INVALID_PARAMETER (null arguments).
fat_result f_mount(fat_fs* fs, const fat_disk* disk);
// Flushes and forgets the volume; open handles become invalid.
fat_result f_unmount(fat_fs* fs);
// Writes a new volume over the whole disk. work: len bytes >= sector size.
// FR_MKFS_ABORTED when the size fits no allowed format.
fat_result f_mkfs(const fat_disk* disk, const fat_mkfs_opt* opt, void* work, size_t len);

fat_result f_open(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode);
fat_result f_close(fat_file* fp);
fat_result f_read(fat_file* fp, void* buffer, uint32_t len, uint32_t* done);
fat_result f_write(fat_file* fp, const void* buffer, uint32_t len, uint32_t* done);
// Moves the position; past the end on a writable file extends the file (up
// to f_size_max, else FR_DENIED).
fat_result f_lseek(fat_file* fp, uint64_t pos);
// Cuts the file at the current position.
fat_result f_truncate(fat_file* fp);
fat_result f_sync(fat_file* fp);
inline uint64_t f_size(const fat_file* fp) { return fp->fsize; }
inline uint64_t f_tell(const fat_file* fp) { return fp->fptr; }
// The largest size a file of the volume may reach: 4 GiB - 1 on FAT12/16/32.
inline uint64_t f_size_max(const fat_fs* fs) {
  return fs && fs->fs_type == FS_EXFAT ? uint64_t{INT64_MAX} : 0xFFFFFFFFull;
}

fat_result f_stat(fat_fs* fs, const char* path, fat_info* info);
// Removes a file or an empty directory. FR_DENIED: not empty or read-only.
fat_result f_unlink(fat_fs* fs, const char* path);
// Moves old to new, across directories. FR_EXIST when new exists.
fat_result f_rename(fat_fs* fs, const char* old_path, const char* new_path);
fat_result f_mkdir(fat_fs* fs, const char* path);

fat_result f_opendir(fat_fs* fs, fat_dir* dp, const char* path);
// Next entry ("." and ".." included as stored); info->fname[0] == 0 at the end.
fat_result f_readdir(fat_dir* dp, fat_info* info);
fat_result f_closedir(fat_dir* dp);

// Free clusters, sectors per cluster and FAT entries (clusters + 2).
fat_result f_getfree(fat_fs* fs, uint32_t* free_clusters, uint32_t* csize, uint32_t* n_fatent);
