// littlefs engine: a power-loss-safe flash file system, on-disk version 2.1.
//
// This header is the engine's whole public API. The caller owns every
// structure declared here (lfs_t, lfs_file_t, lfs_dir_t, lfs_config) and keeps
// the configuration alive from mount to unmount. The engine reaches storage
// only through the configuration's block-device hooks and takes the lock hook
// around every public call, so one lfs_t may be shared between threads when
// lock/unlock are set. RAM use is fixed by the configuration: one read cache
// and one program cache of cache_size bytes and a lookahead bitmap of
// lookahead_size bytes per mount, one cache of cache_size bytes per open file.
//
// Every call returns 0 or a non-negative count on success and a negative
// LFS_ERR_* code on failure. A volume that breaks the format gives
// LFS_ERR_CORRUPT; every walk over on-disk data is bounded by the block
// count, so no volume content can make a call loop forever.
#pragma once
#include <cstddef>
#include <cstdint>

using lfs_size_t = uint32_t;
using lfs_off_t = uint32_t;
using lfs_ssize_t = int32_t;
using lfs_soff_t = int32_t;
using lfs_block_t = uint32_t;

constexpr uint32_t LFS_DISK_VERSION = 0x00020001;
constexpr lfs_size_t LFS_NAME_MAX = 255;
constexpr lfs_size_t LFS_FILE_MAX = 2147483647;
constexpr lfs_size_t LFS_ATTR_MAX = 1022;

enum lfs_error : int {
  LFS_ERR_OK = 0,
  LFS_ERR_IO = -5,             // the block device failed
  LFS_ERR_CORRUPT = -84,       // the volume is not valid
  LFS_ERR_NOENT = -2,          // no such entry
  LFS_ERR_EXIST = -17,         // the entry already exists
  LFS_ERR_NOTDIR = -20,        // a path component is a file
  LFS_ERR_ISDIR = -21,         // the entry is a directory
  LFS_ERR_NOTEMPTY = -39,      // the directory has entries
  LFS_ERR_BADF = -9,           // the file was not opened for this
  LFS_ERR_FBIG = -27,          // the file would pass file_max
  LFS_ERR_INVAL = -22,         // an argument or configuration is invalid
  LFS_ERR_NOSPC = -28,         // no free block left
  LFS_ERR_NOMEM = -12,         // a buffer could not be allocated
  LFS_ERR_NAMETOOLONG = -36,   // a name is longer than name_max
  LFS_ERR_NOATTR = -61,        // no such user attribute
};

enum lfs_type : uint8_t {
  LFS_TYPE_REG = 0x01,
  LFS_TYPE_DIR = 0x02,
};

// Open flags. The values are the framework's VUFS_* mode bits.
enum lfs_open_flags : int {
  LFS_O_RDONLY = 0x0001,
  LFS_O_WRONLY = 0x0002,
  LFS_O_RDWR = 0x0003,
  LFS_O_CREAT = 0x0100,
  LFS_O_EXCL = 0x0200,
  LFS_O_TRUNC = 0x0400,
  LFS_O_APPEND = 0x0800,
};

enum lfs_whence_flags : int {
  LFS_SEEK_SET = 0,
  LFS_SEEK_CUR = 1,
  LFS_SEEK_END = 2,
};

struct lfs_config {
  void* context;  // handed back to the hooks untouched
  // Block-device hooks. read and prog get offsets and sizes that are
  // multiples of read_size and prog_size; prog only targets erased bytes.
  // They return 0 or a negative code (LFS_ERR_CORRUPT from prog means the
  // block is bad: the engine writes elsewhere).
  int (*read)(const lfs_config* c, lfs_block_t block, lfs_off_t off, void* buffer, lfs_size_t size);
  int (*prog)(const lfs_config* c, lfs_block_t block, lfs_off_t off, const void* buffer,
              lfs_size_t size);
  int (*erase)(const lfs_config* c, lfs_block_t block);
  int (*sync)(const lfs_config* c);
  // Optional: taken around every public call (both or neither).
  int (*lock)(const lfs_config* c);
  int (*unlock)(const lfs_config* c);

  lfs_size_t read_size;     // smallest read unit
  lfs_size_t prog_size;     // smallest program unit
  lfs_size_t block_size;    // erase block, a multiple of read and prog size
  lfs_size_t block_count;   // blocks on the device; 0 takes the volume's count at mount
  int32_t block_cycles;     // erases of a metadata block before it moves; -1 never
  lfs_size_t cache_size;    // multiple of read/prog size, divides block_size
  lfs_size_t lookahead_size;  // bytes of allocation bitmap (8 blocks a byte), > 0
  lfs_size_t compact_thresh;  // lfs_fs_gc compacts pairs filled past it; commits compact when full
  void* read_buffer;        // optional caller buffers of cache_size,
  void* prog_buffer;        // cache_size and lookahead_size bytes
  void* lookahead_buffer;
  lfs_size_t name_max;      // 0: LFS_NAME_MAX
  lfs_size_t file_max;      // 0: LFS_FILE_MAX
  lfs_size_t attr_max;      // 0: LFS_ATTR_MAX
  lfs_size_t metadata_max;  // not used: metadata fills whole blocks
  lfs_size_t inline_max;    // 0: the largest allowed; -1 (as unsigned): no inline files
  // true: a prog either fails or leaves exactly its bytes on the device (a
  // block device, not flash), so programs are not read back to check them.
  bool prog_exact;
};

struct lfs_info {
  uint8_t type;             // LFS_TYPE_REG or LFS_TYPE_DIR
  lfs_size_t size;          // file size; 0 for directories
  char name[LFS_NAME_MAX + 1];
};

struct lfs_fsinfo {
  uint32_t disk_version;
  lfs_size_t block_size;
  lfs_size_t block_count;
  lfs_size_t name_max;
  lfs_size_t file_max;
  lfs_size_t attr_max;
};

struct lfs_file_config {
  void* buffer;             // optional cache of cache_size bytes
};

// A cached window onto one block.
struct lfs_cache {
  lfs_block_t block;        // LFS_BLOCK_NULL when empty
  lfs_off_t off;
  lfs_size_t size;
  uint8_t* buffer;
};

// The in-RAM view of a metadata pair as last fetched.
struct lfs_mdir {
  lfs_block_t pair[2];      // pair[0] holds the newest commit
  uint32_t rev;             // revision count of pair[0]
  lfs_off_t off;            // end of the last valid commit
  uint32_t etag;            // tag state at off (for the XOR chain)
  uint16_t count;           // number of ids
  bool erased;              // bytes from off are known erased: commits may append
  bool split;               // the tail is a hard tail (same directory)
  lfs_block_t tail[2];      // next pair in the list, or null
};

// Global state: the xor of every pair's delta. tag holds the pending move
// (type 0x4ff and id) and the orphan count in its size field.
struct lfs_gstate {
  uint32_t tag;
  lfs_block_t pair[2];
};

struct lfs_ctz {
  lfs_block_t head;
  lfs_size_t size;
};

// Open files and directories are linked into the mount so that commits
// moving ids or pairs keep them pointing at their entries.
struct lfs_mlist {
  lfs_mlist* next;
  uint16_t id;
  uint8_t type;             // LFS_TYPE_REG (lfs_file), LFS_TYPE_DIR (lfs_dir), 0 (bare)
  lfs_mdir m;
};

// Where the last skip-list search went: the blocks it passed on its way from
// the file's last block, highest index first. A later search starts from the
// lowest of them at or above its target, so reading on through a file costs
// about half a pointer read per block instead of a walk from the end. An
// entry keeps its first pointers once read (they share one read), so later
// steps from it need no read; and the search remembers where the block after
// its target starts, so reading on into that block needs no index
// arithmetic.
constexpr int LFS_CTZ_PATH = 16;
constexpr int LFS_CTZ_KEPT = 4;
struct lfs_ctzpath {
  lfs_block_t head;         // the skip-list the entries belong to
  lfs_size_t size;
  uint8_t depth;            // valid entries; 0: empty
  lfs_block_t index[LFS_CTZ_PATH];
  lfs_block_t block[LFS_CTZ_PATH];
  // The entry's first pointers (k = 0.. while below ctz(index) + 1) once
  // read; null before.
  lfs_block_t ptr[LFS_CTZ_PATH][LFS_CTZ_KEPT];
  lfs_block_t next_index;   // the block after the last target ...
  lfs_size_t next_pos;      // ... and the file position its data starts at
};

struct lfs_file {
  lfs_mlist link;           // first, so the list can hold files and dirs
  lfs_ctz ctz;              // committed structure (head, size); head unused when inline
  uint32_t flags;           // open flags plus internal state bits
  lfs_off_t pos;
  lfs_block_t block;        // block holding the write/read position
  lfs_off_t off;            // offset of pos within block
  lfs_cache cache;
  lfs_ctzpath path;         // position cache of the committed skip-list
  bool own_buffer;
};
using lfs_file_t = lfs_file;

struct lfs_dir {
  lfs_mlist link;
  lfs_off_t pos;
  lfs_block_t head[2];      // first pair of the directory
};
using lfs_dir_t = lfs_dir;

struct lfs_lookahead {
  lfs_block_t start;        // first block the window covers
  lfs_block_t size;         // blocks in the window
  lfs_block_t next;         // next window index to try
  lfs_block_t last;         // window index after the last block handed out
  lfs_block_t ckpoint;      // blocks left to scan before giving up
  uint8_t* buffer;
};

struct lfs {
  lfs_cache rcache;
  lfs_cache pcache;
  lfs_block_t root[2];
  lfs_mlist* mlist;
  uint32_t seed;
  lfs_gstate gstate;        // wanted global state
  lfs_gstate gdisk;         // global state as on disk
  lfs_gstate gdelta;        // state taken over from dropped pairs
  lfs_lookahead lookahead;
  const lfs_config* cfg;
  lfs_size_t block_count;
  lfs_size_t name_max;
  lfs_size_t file_max;
  lfs_size_t attr_max;
  lfs_size_t inline_max;
  bool own_rbuf, own_pbuf, own_lbuf;
  bool mounted;
  uint32_t disk_version;    // the volume's, raised to LFS_DISK_VERSION by a change
  uint8_t depth;            // nesting of commits that fix up relocations
};
using lfs_t = lfs;

// Formats the device: 0, LFS_ERR_INVAL for a bad configuration, LFS_ERR_IO,
// LFS_ERR_NOSPC, LFS_ERR_NOMEM.
int lfs_format(lfs_t* lfs, const lfs_config* config);
// Mounts: 0, LFS_ERR_CORRUPT (no valid volume), LFS_ERR_INVAL (the volume's
// geometry or version disagrees), LFS_ERR_IO, LFS_ERR_NOMEM.
int lfs_mount(lfs_t* lfs, const lfs_config* config);
// Releases the caches. Open files are not flushed. 0.
int lfs_unmount(lfs_t* lfs);

// Removes a file or an empty directory: 0, NOENT, NOTEMPTY, INVAL (root).
int lfs_remove(lfs_t* lfs, const char* path);
// Renames, replacing a file or an empty directory of the same kind at
// newpath: 0, NOENT, ISDIR, NOTDIR, NOTEMPTY, NAMETOOLONG, INVAL.
int lfs_rename(lfs_t* lfs, const char* oldpath, const char* newpath);
// 0 and info, or NOENT, NOTDIR.
int lfs_stat(lfs_t* lfs, const char* path, lfs_info* info);
// Blocks in use, or a negative code.
lfs_ssize_t lfs_fs_size(lfs_t* lfs);
// Geometry, limits and on-disk version of the mounted volume.
int lfs_fs_stat(lfs_t* lfs, lfs_fsinfo* info);
// Calls cb for every block in use (a block may come more than once); a
// non-zero return from cb ends the walk and is returned.
int lfs_fs_traverse(lfs_t* lfs, int (*cb)(void* data, lfs_block_t block), void* data);
// Upkeep that a change would otherwise do on the way: finishes a pending
// move and unlinks orphans, compacts metadata pairs filled past
// compact_thresh (0: seven eighths of a block; -1 as unsigned: never) and
// marks the next allocation window when the current one is used up.
int lfs_fs_gc(lfs_t* lfs);
// Raises the volume's block count to block_count (the device must have the
// blocks: at most the configured count when that is not 0) and records it
// in the superblock. 0, INVAL when smaller than the volume.
int lfs_fs_grow(lfs_t* lfs, lfs_size_t block_count);

// Opens a file: 0, NOENT, EXIST (O_EXCL), ISDIR, NOTDIR, NAMETOOLONG, NOMEM.
int lfs_file_open(lfs_t* lfs, lfs_file_t* file, const char* path, int flags);
int lfs_file_opencfg(lfs_t* lfs, lfs_file_t* file, const char* path, int flags,
                     const lfs_file_config* cfg);
// Syncs (when written) and frees the file: 0 or the sync's code.
int lfs_file_close(lfs_t* lfs, lfs_file_t* file);
// Commits the file's data and size to its directory entry.
int lfs_file_sync(lfs_t* lfs, lfs_file_t* file);
// Bytes read (0 at end), BADF when not opened for reading.
lfs_ssize_t lfs_file_read(lfs_t* lfs, lfs_file_t* file, void* buffer, lfs_size_t size);
// Bytes written, BADF, FBIG, NOSPC.
lfs_ssize_t lfs_file_write(lfs_t* lfs, lfs_file_t* file, const void* buffer, lfs_size_t size);
// New position, or INVAL.
lfs_soff_t lfs_file_seek(lfs_t* lfs, lfs_file_t* file, lfs_soff_t off, int whence);
int lfs_file_truncate(lfs_t* lfs, lfs_file_t* file, lfs_off_t size);
lfs_soff_t lfs_file_tell(lfs_t* lfs, lfs_file_t* file);
int lfs_file_rewind(lfs_t* lfs, lfs_file_t* file);
// Current size including unsynced writes.
lfs_soff_t lfs_file_size(lfs_t* lfs, lfs_file_t* file);
// Writes cached data out to blocks (not to the directory entry): 0 or a code.
int lfs_file_flush(lfs_t* lfs, lfs_file_t* file);

// User attributes: small typed values kept with an entry (the root's on the
// superblock entry). getattr gives the attribute's size (copying at most size
// bytes) or NOATTR; setattr gives 0 or NOSPC past attr_max.
lfs_ssize_t lfs_getattr(lfs_t* lfs, const char* path, uint8_t type, void* buffer, lfs_size_t size);
int lfs_setattr(lfs_t* lfs, const char* path, uint8_t type, const void* buffer, lfs_size_t size);
int lfs_removeattr(lfs_t* lfs, const char* path, uint8_t type);

// Creates a directory: 0, EXIST, NOENT, NOTDIR, NAMETOOLONG, NOSPC.
int lfs_mkdir(lfs_t* lfs, const char* path);
int lfs_dir_open(lfs_t* lfs, lfs_dir_t* dir, const char* path);
int lfs_dir_close(lfs_t* lfs, lfs_dir_t* dir);
// 1 and info for each entry ("." and ".." first), 0 at the end.
int lfs_dir_read(lfs_t* lfs, lfs_dir_t* dir, lfs_info* info);
int lfs_dir_rewind(lfs_t* lfs, lfs_dir_t* dir);
// Position of the next entry, for lfs_dir_seek on the same open directory.
lfs_soff_t lfs_dir_tell(lfs_t* lfs, lfs_dir_t* dir);
// Goes back to a position lfs_dir_tell gave (past the last entry: the end).
int lfs_dir_seek(lfs_t* lfs, lfs_dir_t* dir, lfs_off_t off);
