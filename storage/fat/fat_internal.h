// FAT engine internals shared by the engine's files: little-endian fields, the
// sector window, FAT entries and cluster chains, directory cursors and names.
// Every function here runs with the volume lock held by the public call.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "storage/fat/fat.h"

namespace fatint {

inline uint16_t ld16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t ld32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void st16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Directory entry layout.
constexpr uint32_t kEntSize = 32;
constexpr uint32_t DIR_Attr = 11, DIR_NTres = 12, DIR_CrtTime10 = 13, DIR_CrtTime = 14,
                   DIR_CrtDate = 16, DIR_LstAccDate = 18, DIR_FstClusHI = 20,
                   DIR_ModTime = 22, DIR_ModDate = 24, DIR_FstClusLO = 26, DIR_FileSize = 28;
constexpr uint32_t LDIR_Ord = 0, LDIR_Attr = 11, LDIR_Type = 12, LDIR_Chksum = 13,
                   LDIR_FstClusLO = 26;
constexpr uint8_t AM_LFN = 0x0F, AM_MASK = 0x3F;
constexpr uint8_t DDEM = 0xE5, LLEF = 0x40;
constexpr uint8_t NS_BODY = 0x08, NS_EXT = 0x10;  // DIR_NTres lower-case flags
constexpr uint32_t kMaxDirEntries = 65536;
constexpr uint32_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Holds the volume lock for one public call.
class VolumeLock {
 public:
  explicit VolumeLock(fat_fs* fs) : fs_(fs) {
    granted_ = !fs_ || !fs_->disk || !fs_->disk->lock || fs_->disk->lock(fs_->disk->context);
  }
  ~VolumeLock() {
    if (granted_ && fs_ && fs_->disk && fs_->disk->lock) fs_->disk->unlock(fs_->disk->context);
  }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;
  bool granted() const { return granted_; }

 private:
  fat_fs* fs_;
  bool granted_;
};

// Sector I/O and the window.
fat_result disk_read(fat_fs* fs, uint8_t* buf, uint64_t sector, uint32_t count);
// data: the sectors hold only file data of the file being written (the
// disk's write_data hook takes them when it has one).
fat_result disk_write(fat_fs* fs, const uint8_t* buf, uint64_t sector, uint32_t count, bool data = false);
fat_result sync_window(fat_fs* fs);
fat_result move_window(fat_fs* fs, uint64_t sector);
fat_result sync_fs(fat_fs* fs);  // window, FSInfo, device sync
uint32_t now(fat_fs* fs);

// FAT entries and chains. Cluster values outside [2, n_fatent) are FR_INT_ERR.
inline bool valid_clust(const fat_fs* fs, uint32_t c) { return c >= 2 && c < fs->n_fatent; }
inline uint64_t clust2sect(const fat_fs* fs, uint32_t c) {
  return fs->database + uint64_t(c - 2) * fs->csize;
}
uint32_t eoc(const fat_fs* fs);  // the end-of-chain mark for this FAT width
// Reads entry c into *val: 0 free, >= eoc(fs) end, otherwise the next cluster.
fat_result get_fat(fat_fs* fs, uint32_t c, uint32_t* val);
fat_result put_fat(fat_fs* fs, uint32_t c, uint32_t val);
// Next cluster of a chain: *next = 0 at the end. A free, bad or out-of-range
// link is FR_INT_ERR.
fat_result next_clust(fat_fs* fs, uint32_t c, uint32_t* next);
// Frees the chain starting at c; prev (0 none) becomes the end of its chain.
fat_result remove_chain(fat_fs* fs, uint32_t c, uint32_t prev);
// Allocates a cluster and links it after prev (0: a new chain). FR_DENIED when full.
fat_result create_chain(fat_fs* fs, uint32_t prev, uint32_t* out);
fat_result zero_cluster(fat_fs* fs, uint32_t c);

// Directory cursor.
fat_result dir_sdi(fat_dir* dp, uint32_t index);            // seek to entry index
// Advances; stretch allocates a new cluster at the end. FR_NO_FILE at the end.
fat_result dir_next(fat_dir* dp, bool stretch);
uint8_t* dir_ptr(fat_dir* dp);                               // entry in the window (after move)
fat_result dir_load(fat_dir* dp);                            // window onto the current sector
uint32_t ld_clust(const fat_fs* fs, const uint8_t* ent);
void st_clust(const fat_fs* fs, uint8_t* ent, uint32_t c);

// Names.
uint8_t sfn_checksum(const uint8_t* name11);
// 8.3 entry name to "NAME.EXT" (with the lower-case flags applied).
void sfn_to_text(const uint8_t* ent, char* out);
// Whether the short name of ent, as sfn_to_text gives it, is name (as
// same_name compares), without building strings: 1 yes, 0 no, -1 when the
// short name has a byte outside printable ASCII before the first difference
// (compare its text then).
int sfn_same_ascii(const uint8_t* ent, const std::u16string& name);
bool utf8_to_utf16(const char* s, size_t n, std::u16string* out);
void utf16_to_utf8(const std::u16string& s, char* out, size_t cap);
char16_t upcase(char16_t c);  // simple upper case (Unicode, the whole BMP)
char16_t fold(char16_t c);    // case folding for lookups
bool same_name(const std::u16string& a, const std::u16string& b);

// One entry found by a directory read: its names and where its entries lie.
struct Found {
  std::u16string lfn;       // empty when the entry has no valid long name
  uint8_t sfn[11];
  uint8_t ent[32];          // copy of the short entry
  uint32_t first_index;     // index of the first (long-name) entry
  uint32_t index;           // index of the short entry
  uint64_t sect;            // sector of the short entry
  uint32_t off;             // offset of the short entry in that sector
};
// What a look-up that may end in a create gathers on its pass over the
// directory, so that the create needs no pass of its own: the first run of
// free entries the new name takes, and the ~N tails of its 8.3 basis that
// entries already carry. plan_create sets the first part.
struct CreateScan {
  bool valid = false;        // the name can be stored (else the create fails anyway)
  uint32_t need = 0;         // entries the new name takes
  bool lossy = false;        // the 8.3 basis needs a ~N tail
  uint8_t basis[11];         // the 8.3 basis, space padded
  std::string body;          // its body before a tail
  // Gathered by dir_read.
  uint32_t run = 0;          // free entries ending at the last one examined
  uint32_t free_at = UINT32_MAX;  // first entry of the first run of need free ones
  uint32_t end = 0;          // index after the last entry examined
  bool done = false;         // the pass reached the end of the directory
  std::vector<bool> taken;   // taken[n]: the basis with tail ~n is in use
  void note_entry(uint32_t index, const uint8_t* e);
  void note_name(const uint8_t* sfn);
};
// Prepares scan for creating raw (the name as given).
void plan_create(const std::u16string& raw, CreateScan* scan);

// Reads the next used entry (skipping the volume label); FR_NO_FILE at the
// end. scan (optional) sees every entry examined.
fat_result dir_read(fat_dir* dp, Found* f, CreateScan* scan = nullptr);
void fill_info(const Found& f, fat_info* info);

// Path walk: resolves every component but the last into dir; *last gets the
// last component (empty for the root itself).
fat_result follow_parent(fat_fs* fs, const char* path, fat_dir* dir, std::u16string* last);
// follow_parent, then a look-up of the last component, which must be a
// name (not empty, "." or ".."): FR_OK with *f filled, FR_NO_FILE when the
// parent exists but the name does not. scan (optional): planned for the
// last component and filled on the look-up's pass.
fat_result resolve(fat_fs* fs, const char* path, fat_dir* dir, std::u16string* last, Found* f,
                   CreateScan* scan = nullptr);
// Sets the creation, modification and access stamps of a short entry to t.
void stamp_times(uint8_t* ent, uint32_t t);
// Looks name up in dir (opened at its start).
fat_result dir_find(fat_dir* dir, const std::u16string& name, Found* f, CreateScan* scan = nullptr);
// Opens the directory whose first cluster is sclust (0: root).
fat_result dir_open_clust(fat_fs* fs, fat_dir* dp, uint32_t sclust);
fat_result check_fs(fat_fs* fs);

// Writing entries.
// Creates the entries of name in dir (short entry attr, cluster c, size 0).
// scan: what a look-up of name in dir gathered (used when it covered the
// whole directory), else a pass of its own.
fat_result dir_register(fat_dir* dir, const std::u16string& name, uint8_t attr, uint32_t c,
                        Found* out, const CreateScan* scan = nullptr);
// Marks the entries of f deleted.
fat_result dir_remove(fat_fs* fs, uint32_t dir_sclust, const Found& f);

}  // namespace fatint
