// exFAT internals shared by the engine's exfat_*.cpp files and the hooks the
// FAT files call when fs_type is FS_EXFAT. Everything runs with the volume
// lock held by the public call and goes through the FAT sector window.
//
// On disk: one FAT of 32-bit entries (end of chain 0xFFFFFFFF), an allocation
// bitmap (one bit per cluster, the authority on what is free), an up-case
// table, and directories made of 32-byte entries grouped in sets: a file
// entry, a stream extension (first cluster, sizes, the NoFatChain flag, the
// name hash) and one name entry per 15 UTF-16 units. A file whose clusters are
// contiguous keeps NoFatChain and no FAT chain; it gets a chain when it can no
// longer grow in place.
#pragma once
#include <algorithm>
#include <string>

#include "storage/fat/fat_internal.h"

namespace fatint {

inline bool is_exfat(const fat_fs* fs) { return fs->fs_type == FS_EXFAT; }

// Entry types and fields.
constexpr uint8_t EX_END = 0x00, EX_BITMAP = 0x81, EX_UPCASE = 0x82, EX_LABEL = 0x83,
                  EX_FILE = 0x85, EX_STREAM = 0xC0, EX_NAME = 0xC1;
constexpr uint8_t EX_INUSE = 0x80, EX_BENIGN = 0x20;
constexpr uint32_t XF_SecCount = 1, XF_SetSum = 2, XF_Attr = 4, XF_Create = 8, XF_Modify = 12,
                   XF_Access = 16, XF_Create10ms = 20, XF_Modify10ms = 21, XF_CreateUtc = 22;
constexpr uint32_t XS_Flags = 1, XS_NameLen = 3, XS_Hash = 4, XS_Valid = 8, XS_Clust = 20,
                   XS_Size = 24;
constexpr uint8_t XS_ALLOC = 0x01, XS_NOFAT = 0x02;
constexpr uint32_t kExNameChars = 15;            // UTF-16 units per name entry
constexpr uint32_t kExMaxSet = 2 + (FAT_NAME_MAX + kExNameChars - 1) / kExNameChars;
constexpr uint32_t kExMaxDirBytes = 256u << 20;  // largest directory
constexpr uint32_t EX_EOC = 0xFFFFFFFF;

inline uint64_t ld64(const uint8_t* p) { return ld32(p) | uint64_t(ld32(p + 4)) << 32; }
inline void st64(uint8_t* p, uint64_t v) { st32(p, uint32_t(v)); st32(p + 4, uint32_t(v >> 32)); }

// Volume (exfat_volume.cpp).
// Mounts the exFAT boot sector at sector base (the window holds it).
fat_result ex_mount(fat_fs* fs, uint64_t base, uint64_t disk_sectors);
// Clears VolumeDirty (unless it was set at mount) and records PercentInUse.
fat_result ex_unmount(fat_fs* fs);
// Sets VolumeDirty before the first change after mount. Moves the window.
fat_result ex_mark_dirty(fat_fs* fs);
fat_result ex_count_free(fat_fs* fs);  // fills fs->free_clst from the bitmap
fat_result ex_get_fat(fat_fs* fs, uint32_t c, uint32_t* val);
fat_result ex_put_fat(fat_fs* fs, uint32_t c, uint32_t val);
fat_result ex_bit(fat_fs* fs, uint32_t c, bool* used);
fat_result ex_set_bit(fat_fs* fs, uint32_t c, bool used);
// Allocates a free cluster, searching from hint. FR_DENIED when full.
fat_result ex_alloc(fat_fs* fs, uint32_t hint, uint32_t* out);
// The cluster after c: c + 1 for contiguous runs (0 past `count` clusters from
// first), else the FAT link (0 at the end; a free or out-of-range link is FR_INT_ERR).
fat_result ex_next(fat_fs* fs, bool nofat, uint32_t first, uint32_t count, uint32_t c,
                   uint32_t* next);
// Grows a run or chain whose last cluster is last (0: none yet) by one
// cluster. A contiguous run stays contiguous when the cluster after it is
// free; otherwise the run gets a FAT chain first and *nofat becomes false.
fat_result ex_grow(fat_fs* fs, bool* nofat, uint32_t first, uint32_t last, uint32_t* out);
// Frees the clusters from c on (count of them when contiguous, else the rest
// of the chain); prev (0 none) becomes the end of a chain.
fat_result ex_free_from(fat_fs* fs, bool nofat, uint32_t c, uint32_t count, uint32_t prev);
// Up-cases one unit with the volume's table.
char16_t ex_upcase(const fat_fs* fs, char16_t c);
uint16_t ex_name_hash(const fat_fs* fs, const std::u16string& name);
uint16_t ex_set_checksum(const uint8_t* set, uint32_t entries);

// Directories (exfat_dir.cpp).
// A directory: first cluster, contiguous or chained, size in bytes (0 root),
// and where its own entry set lies (up_index UINT32_MAX for the root).
struct ExDir {
  uint32_t sclust = 0;
  bool nofat = false;
  uint32_t size = 0;
  uint32_t up_sclust = 0;
  bool up_nofat = false;
  uint32_t up_size = 0;
  uint32_t up_index = UINT32_MAX;
};
// One entry set read from a directory.
struct ExFound {
  std::u16string name;
  uint8_t set[kExMaxSet * kEntSize];
  uint32_t entries = 0;     // file entry and its secondaries
  uint32_t index = 0;       // index of the file entry
  ExDir parent;             // the directory holding it
  uint16_t attr() const { return ld16(set + XF_Attr); }
  const uint8_t* stream() const { return set + kEntSize; }
  uint32_t sclust() const { return ld32(stream() + XS_Clust); }
  bool nofat() const { return stream()[XS_Flags] & XS_NOFAT; }
  uint64_t size() const { return ld64(stream() + XS_Size); }
  uint64_t valid() const { return ld64(stream() + XS_Valid); }
  // The directory this set describes (sizes past the limit fail at open).
  ExDir as_dir() const {
    const uint32_t n = uint32_t(std::min<uint64_t>(size(), kExMaxDirBytes + 1ull));
    return ExDir{sclust(), nofat(), n, parent.sclust, parent.nofat, parent.size, index};
  }
};
fat_result ex_dir_open(fat_fs* fs, fat_dir* dp, const ExDir& d);
fat_result ex_dir_seek(fat_dir* dp, uint32_t index);
// Advances one entry; FR_NO_FILE past the end.
fat_result ex_dir_next(fat_dir* dp);
// Reads the next valid file entry set, leaving the cursor after it.
fat_result ex_dir_read(fat_dir* dp, ExFound* f);
// Resolves all but the last component of path; *last gets it. `watch` (0
// none) sets *passed when a directory on the way starts at that cluster.
fat_result ex_follow(fat_fs* fs, const char* path, ExDir* dir, std::u16string* last,
                     uint32_t watch = 0, bool* passed = nullptr);
// ex_follow and a look-up of the last component (FR_NO_FILE: parent exists).
fat_result ex_resolve(fat_fs* fs, const char* path, ExDir* dir, std::u16string* last,
                      ExFound* f);
// Reads or writes the entries of a set at index in dir (write recomputes the checksum).
fat_result ex_load_set(fat_fs* fs, const ExDir& dir, uint32_t index, uint8_t* set,
                       uint32_t entries);
fat_result ex_store_set(fat_fs* fs, const ExDir& dir, uint32_t index, uint8_t* set,
                        uint32_t entries);
void ex_fill_info(const ExFound& f, fat_info* info);
fat_result ex_stat(fat_fs* fs, const char* path, fat_info* info);
fat_result ex_opendir(fat_fs* fs, fat_dir* dp, const char* path);
fat_result ex_readdir(fat_dir* dp, fat_info* info);

// Writing directories (exfat_dirwrite.cpp).
fat_result ex_mkdir(fat_fs* fs, const char* path);
fat_result ex_unlink(fat_fs* fs, const char* path);
fat_result ex_rename(fat_fs* fs, const char* old_path, const char* new_path);
// Writes a new entry set for name in *dir (grown when full) and fills *f.
// proto: the file and stream entries to copy (attributes, times, clusters,
// sizes), or null for an empty file with attributes attr stamped now.
fat_result ex_create(fat_fs* fs, ExDir* dir, const std::u16string& name, const uint8_t* proto,
                     uint16_t attr, ExFound* f);

// Files (exfat_file.cpp).
fat_result ex_open(fat_fs* fs, fat_file* fp, const char* path, uint8_t mode);
fat_result ex_sync_file(fat_file* fp);

// Formatting (exfat_mkfs.cpp). Picks the cluster size when au (sectors) is 0.
fat_result ex_mkfs(const fat_disk* disk, uint32_t ss, uint64_t sectors, uint32_t au,
                   uint8_t* work, size_t len);

}  // namespace fatint
