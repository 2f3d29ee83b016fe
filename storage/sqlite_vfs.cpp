// The SQLite VFS over the unified file system (see sqlite_vfs.h).
//
// Invariants: a vsqlite_vfs record is reachable by SQLite only between its
// registration and its unregistration, both under the module lock; while
// registered it holds its file references. A vsqlite_file owns one reference
// on its framework file from xOpen to xClose. Positions are set by a seek
// before every read and write; SQLite serialises the connection (full-mutex
// mode), so no other call moves them in between.
#include "storage/sqlite_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "fs/fsrtc.h"
#include "fs/vufs.h"
#include "storage/fsflash.h"
#include "storage/sqlite_lock.h"

namespace {

constexpr int kMaxPath = 255;
constexpr int kSafeAppend = SQLITE_IOCAP_SAFE_APPEND;  // 0x200
constexpr int kDefaultSector = 4096;
constexpr uint32_t kModeRead = VUFS_READ | VUFS_SHARE_READ;  // 17
constexpr int kOutFlagsMask = 0x103;
constexpr int kNotOffered = 22;  // shared memory, memory mapping, system calls, an unreadable clock
// Devices are shared with every other user of them.
constexpr uint32_t kModeDevice = VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE;
constexpr const char* kRandom = "/stub/dev/rnd0";
constexpr const char* kClock = "/sys/dev/rtc0";
constexpr int64_t kUnixEpochJulianMs = 210866760000000;  // 1970-01-01 as a Julian millisecond count
constexpr double kUnixEpochJulianDay = 2440587.5;

struct vsqlite_vfs {
  sqlite3_vfs base{};       // what SQLite sees; first member
  vhandle file = nullptr;   // single-file mode: the database file (one reference)
  std::string dir;          // path mode: the directory text
  vhandle journal = nullptr;  // single-file mode: the journal file (one reference), or none
  int characteristics = kSafeAppend;  // what xDeviceCharacteristics reports
  int sector = kDefaultSector;        // what xSectorSize reports
  bool single = false;                // single-file mode (else path mode)
  std::string name;                   // the registered name; base.zName points here
};

// What SQLite allocates per open file (szOsFile): 24 bytes.
struct vsqlite_file {
  const sqlite3_io_methods* methods;  // first, as SQLite requires
  vhandle file;                       // the framework file (one reference)
  vsqlite_vfs* owner;
};
static_assert(sizeof(vsqlite_file) == 24);

vsqlite_vfs* vfs_of(sqlite3_vfs* v) { return reinterpret_cast<vsqlite_vfs*>(v); }
vsqlite_file* file_of(sqlite3_file* f) { return reinterpret_cast<vsqlite_file*>(f); }

// ---- names -------------------------------------------------------------------------

// The part of a name after its last '-' (none without one).
std::string_view companion_suffix(const char* name) {
  const char* dash = name ? std::strrchr(name, '-') : nullptr;
  return dash ? std::string_view(dash + 1) : std::string_view();
}

// A companion name: the part after the last '-' is "journal" or "wal".
bool is_journal_name(const char* name) {
  const std::string_view tail = companion_suffix(name);
  return vufs_name_equal(tail, "journal") || vufs_name_equal(tail, "wal");
}

// A write-ahead log name. The log is never offered (it needs shared memory),
// so it never exists: the journal file that serves its name holds a rollback
// journal, which SQLite must not take for a log.
bool is_wal_name(const char* name) { return vufs_name_equal(companion_suffix(name), "wal"); }

uint32_t framework_mode(int flags) {
  if (!(flags & SQLITE_OPEN_READWRITE)) return kModeRead;
  uint32_t mode = kModeRead | VUFS_WRITE;  // 19
  if (flags & SQLITE_OPEN_CREATE) mode |= VUFS_CREATE;  // 275
  return mode;
}

vhandle open_ram_file(uint32_t mode) { return vufs_open(VUFS_RAM_PREFIX ".", mode | VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr); }

vhandle retained(vhandle h) { return h && vobj_retain(h) ? h : nullptr; }

// ---- I/O methods -------------------------------------------------------------------------

int io_close(sqlite3_file* f) {
  vsqlite_file* p = file_of(f);
  vsqlite_lock_unbind(f);
  if (p->file) vobj_release(p->file);
  p->file = nullptr;
  return SQLITE_OK;
}

// Seeks to offset; the position reached in *at.
bool seek_to(vhandle file, sqlite3_int64 offset, int64_t* at) {
  *at = offset;
  return vufs_seek(file, at);
}

int io_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  vhandle file = file_of(f)->file;
  auto* out = static_cast<uint8_t*>(buf);
  int64_t at;
  if (!seek_to(file, offset, &at)) return SQLITE_IOERR;
  if (at < offset) {
    std::memset(out, 0, static_cast<size_t>(n));
    return SQLITE_IOERR_SHORT_READ;
  }
  uint32_t len = static_cast<uint32_t>(n);
  if (!vufs_read(file, out, &len, nullptr, nullptr)) return SQLITE_IOERR;
  if (len < static_cast<uint32_t>(n)) {
    std::memset(out + len, 0, static_cast<size_t>(n) - len);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int io_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset) {
  vhandle file = file_of(f)->file;
  int64_t at;
  if (!seek_to(file, offset, &at) || at != offset) return SQLITE_IOERR;
  uint32_t len = static_cast<uint32_t>(n);
  if (!vufs_write(file, buf, &len, nullptr, nullptr) || len != static_cast<uint32_t>(n)) return SQLITE_IOERR;
  return SQLITE_OK;
}

int io_truncate(sqlite3_file* f, sqlite3_int64 size) {
  int64_t to = size;
  if (!vufs_truncate(file_of(f)->file, &to) || to != size) return SQLITE_IOERR;
  return SQLITE_OK;
}

// A zero-length write makes the file write back what it holds.
int io_sync(sqlite3_file* f, int) {
  uint32_t len = 0;
  return vufs_write(file_of(f)->file, nullptr, &len, nullptr, nullptr) ? SQLITE_OK : SQLITE_IOERR;
}

// The size of a file whose type cannot seek to its end (a RAM file): the
// first offset where a one-byte read finds nothing, by doubling and then
// halving. Bounded by the 63 bits of an offset. False when a read fails.
bool probe_size(vhandle file, int64_t* size) {
  auto has_byte_at = [file](int64_t at, bool* yes) {
    int64_t pos = at;
    uint8_t b;
    uint32_t len = 1;
    if (!vufs_seek(file, &pos) || !vufs_read(file, &b, &len, nullptr, nullptr)) return false;
    *yes = pos == at && len == 1;
    return true;
  };
  int64_t lo = 0, hi = 1;  // a byte below lo exists; none at hi or beyond (once found)
  for (bool yes = true; yes;) {
    if (!has_byte_at(hi - 1, &yes)) return false;
    if (yes) {
      lo = hi;
      if (hi > INT64_MAX / 2) return false;
      hi *= 2;
    }
  }
  while (lo + 1 < hi) {  // the size lies in [lo, hi - 1]
    const int64_t mid = lo + (hi - lo) / 2;
    bool yes = false;
    if (!has_byte_at(mid - 1, &yes)) return false;
    if (yes) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  *size = lo;
  return true;
}

int io_file_size(sqlite3_file* f, sqlite3_int64* size) {
  vhandle file = file_of(f)->file;
  int64_t end = -1;
  if (!vufs_seek(file, &end) && !(verr_get() == VERR_NOTSUP && probe_size(file, &end))) return SQLITE_IOERR;
  *size = end;
  return SQLITE_OK;
}

int io_lock(sqlite3_file* f, int level) { return vsqlite_lock_raise(f, level); }
int io_unlock(sqlite3_file* f, int level) { return vsqlite_lock_lower(f, level); }
int io_check_reserved(sqlite3_file* f, int* out) {
  *out = vsqlite_lock_reserved(f) ? 1 : 0;
  return SQLITE_OK;
}
int io_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int io_sector_size(sqlite3_file* f) { return file_of(f)->owner->sector; }
int io_characteristics(sqlite3_file* f) { return file_of(f)->owner->characteristics; }
int io_shm_map(sqlite3_file*, int, int, int, void volatile**) { return kNotOffered; }
int io_shm_lock(sqlite3_file*, int, int, int) { return kNotOffered; }
void io_shm_barrier(sqlite3_file*) {}
int io_shm_unmap(sqlite3_file*, int) { return kNotOffered; }
int io_fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return kNotOffered;
}
int io_unfetch(sqlite3_file*, sqlite3_int64, void*) { return kNotOffered; }

// A journal that shrinks is first made cold. A truncating journal commits
// by cutting its file to 0, and a file on flash shrinks one block at a time
// from its end: a power cut in between would leave the journal's header and
// its first records behind, and the next open would play them back over a
// committed database. So the header's magic is zeroed and written through
// first (a journal whose first byte is 0 is not hot), then the file is cut.
int io_truncate_journal(sqlite3_file* f, sqlite3_int64 size) {
  static constexpr uint8_t kZeros[8] = {};
  sqlite3_int64 now = 0;
  if (int rc = io_file_size(f, &now); rc != SQLITE_OK) return rc;
  if (size < static_cast<sqlite3_int64>(sizeof kZeros) && now > size) {
    const int n = static_cast<int>(std::min<sqlite3_int64>(now, sizeof kZeros));
    if (int rc = io_write(f, kZeros, n, 0); rc != SQLITE_OK) return rc;
    if (int rc = io_sync(f, 0); rc != SQLITE_OK) return rc;
  }
  return io_truncate(f, size);
}

const sqlite3_io_methods kIoMethods = {
    3,           io_close,    io_read,         io_write,         io_truncate,        io_sync,
    io_file_size, io_lock,    io_unlock,       io_check_reserved, io_file_control,   io_sector_size,
    io_characteristics, io_shm_map, io_shm_lock, io_shm_barrier, io_shm_unmap,       io_fetch,
    io_unfetch,
};
const sqlite3_io_methods kJournalMethods = {
    3,           io_close,    io_read,         io_write,         io_truncate_journal, io_sync,
    io_file_size, io_lock,    io_unlock,       io_check_reserved, io_file_control,   io_sector_size,
    io_characteristics, io_shm_map, io_shm_lock, io_shm_barrier, io_shm_unmap,       io_fetch,
    io_unfetch,
};

// ---- VFS methods ---------------------------------------------------------------------------

// The framework file that serves name, with a reference for the caller.
vhandle open_backing(vsqlite_vfs* v, const char* name, int flags) {
  const uint32_t mode = framework_mode(flags);
  if (!name) return open_ram_file(mode);
  if (!v->single) return vufs_open(name, mode, 0, nullptr, nullptr);
  if (!is_journal_name(name)) return retained(v->file);
  return v->journal ? retained(v->journal) : open_ram_file(mode);
}

// The key that names the database file in the lock table: the flash store
// or the file object a single-file VFS stands on (so that every mount on one
// store shares it), or the full name in path mode.
std::string lock_key(const vsqlite_vfs* v, const char* name) {
  if (!v->single) {
    std::string key = "path:";
    for (const char* c = name; c && *c; ++c) key += (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 32) : *c;
    return key;
  }
  const void* id = v->file;
  if (vufs_is_type(v->file, "fsflash")) {
    id = vufs_mount_arg(v->file);
  } else {
    // The owner lives as long as the VFS's file: only its identity is kept.
    bool is_mount = false;
    if (vhandle owner = vufs_file_owner(v->file, &is_mount)) {
      id = owner;
      vobj_release(owner);
    }
  }
  return "object:" + std::to_string(reinterpret_cast<uintptr_t>(id));
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  vsqlite_file* p = file_of(f);
  p->methods = nullptr;  // SQLite calls no xClose on a failed open
  p->owner = vfs_of(vfs);
  p->file = open_backing(p->owner, name, flags);
  if (!p->file) return SQLITE_CANTOPEN;
  if ((flags & SQLITE_OPEN_MAIN_DB) && name && !vsqlite_lock_bind(f, lock_key(p->owner, name))) {
    vobj_release(p->file);
    p->file = nullptr;
    return SQLITE_NOMEM;
  }
  p->methods = is_journal_name(name) ? &kJournalMethods : &kIoMethods;
  if (out_flags) *out_flags = flags & kOutFlagsMask;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int) {
  if (!vfs_of(vfs)->single) vufs_remove(name);
  return SQLITE_OK;
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int, int* out) {
  vsqlite_vfs* v = vfs_of(vfs);
  if (v->single) {
    *out = is_wal_name(name) ? 0 : !(is_journal_name(name) && !v->journal);
  } else {
    // As SQLite's own VFSs count it: an empty file does not exist (an empty
    // journal is never hot, and SQLite need not open it to find that out).
    vufs_attr a{};
    *out = vufs_stat(name, &a) && (!(a.flags & VUFS_ATTR_FILE) || a.size > 0) ? 1 : 0;
  }
  return SQLITE_OK;
}

int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  vsqlite_vfs* v = vfs_of(vfs);
  const std::string_view given(name);
  const bool as_is = v->single || (given.size() >= v->dir.size() && vufs_name_equal(given.substr(0, v->dir.size()), v->dir));
  const int need = as_is ? std::snprintf(out, static_cast<size_t>(n), "%s", name)
                         : std::snprintf(out, static_cast<size_t>(n), "%s/%s", v->dir.c_str(), name);
  return need < 0 || need >= n ? SQLITE_NOMEM : SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int, char*) {}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}

int vfs_randomness(sqlite3_vfs*, int n, char* out) {
  if (n <= 0) return 0;
  vhandle dev = vufs_open(kRandom, kModeDevice, 0, nullptr, nullptr);
  if (!dev) return 0;
  uint32_t len = static_cast<uint32_t>(n);
  const bool ok = vufs_read(dev, out, &len, nullptr, nullptr);
  vufs_close(dev);
  return ok ? static_cast<int>(len) : 0;
}

int vfs_sleep(sqlite3_vfs*, int us) {
  if (us <= 0) return 0;
  const int64_t start = vtick();
  vsleep(static_cast<uint32_t>((us + 99) / 100));
  return static_cast<int>((vtick() - start) * 100);
}

// The clock's local time.
bool read_clock(vrtc_time* t) {
  vhandle clock = vufs_open(kClock, kModeDevice, 0, nullptr, nullptr);
  if (!clock) return false;
  uint32_t len = sizeof(*t);
  const bool ok = vufs_read(clock, t, &len, nullptr, nullptr) && len == sizeof(*t);
  vufs_close(clock);
  return ok;
}

int vfs_current_time(sqlite3_vfs*, double* out) {
  vrtc_time t{};
  if (!read_clock(&t)) return kNotOffered;
  *out = (t.sec + t.nsec / 1e9) / 86400.0 + kUnixEpochJulianDay;
  return SQLITE_OK;
}

int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  vrtc_time t{};
  if (!read_clock(&t)) return kNotOffered;
  *out = sqlite3_int64{t.sec} * 1000 + t.nsec / 1000000 + kUnixEpochJulianMs;
  return SQLITE_OK;
}

int vfs_last_error(sqlite3_vfs*, int n, char* buf) {
  if (n > 0 && buf) buf[0] = '\0';
  return verr_get();
}

int vfs_set_system_call(sqlite3_vfs*, const char*, sqlite3_syscall_ptr) { return kNotOffered; }
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char*) { return nullptr; }
const char* vfs_next_system_call(sqlite3_vfs*, const char*) { return nullptr; }

void fill_methods(vsqlite_vfs* v) {
  sqlite3_vfs& b = v->base;
  b.iVersion = 3;
  b.szOsFile = sizeof(vsqlite_file);
  b.mxPathname = kMaxPath;
  b.zName = v->name.c_str();
  b.pAppData = v;
  b.xOpen = vfs_open;
  b.xDelete = vfs_delete;
  b.xAccess = vfs_access;
  b.xFullPathname = vfs_full_pathname;
  b.xDlOpen = vfs_dl_open;
  b.xDlError = vfs_dl_error;
  b.xDlSym = vfs_dl_sym;
  b.xDlClose = vfs_dl_close;
  b.xRandomness = vfs_randomness;
  b.xSleep = vfs_sleep;
  b.xCurrentTime = vfs_current_time;
  b.xGetLastError = vfs_last_error;
  b.xCurrentTimeInt64 = vfs_current_time64;
  b.xSetSystemCall = vfs_set_system_call;
  b.xGetSystemCall = vfs_get_system_call;
  b.xNextSystemCall = vfs_next_system_call;
}

void drop_files(vsqlite_vfs* v) {
  if (v->file) vobj_release(v->file);
  if (v->journal) vobj_release(v->journal);
  v->file = v->journal = nullptr;
}

// ---- geometry -------------------------------------------------------------------------------

// The flash descriptor under a database file: a fsflash file's own mount
// argument, or the one of the flash file a littlefs or FAT mount stands on.
const vflash_driver* flash_below(vhandle file) {
  if (vufs_is_type(file, "fsflash")) return static_cast<const vflash_driver*>(vufs_mount_arg(file));
  if (vufs_is_type(file, "fslfs") || vufs_is_type(file, "fsfat")) {
    // Their mount argument is a record that starts with the flash file.
    const auto* record = static_cast<const vhandle*>(vufs_mount_arg(file));
    vhandle flash = record ? *record : nullptr;
    if (flash && vufs_file_valid(flash) && vufs_is_type(flash, "fsflash"))
      return static_cast<const vflash_driver*>(vufs_mount_arg(flash));
  }
  return nullptr;
}

int atomic_flag_of(uint32_t erase_block) {
  switch (erase_block) {
    case 4096: return SQLITE_IOCAP_ATOMIC4K;
    case 8192: return SQLITE_IOCAP_ATOMIC8K;
    case 16384: return SQLITE_IOCAP_ATOMIC16K;
    case 32768: return SQLITE_IOCAP_ATOMIC32K;
    case 65536: return SQLITE_IOCAP_ATOMIC64K;
    default: return 0;
  }
}

}  // namespace

void vsqlite_vfs_geometry(vhandle file, int* characteristics, int* sector) {
  *characteristics = kSafeAppend;
  *sector = kDefaultSector;
  const vflash_driver* drv = file ? flash_below(file) : nullptr;
  if (!drv) return;
  if (drv->record) {
    // A logical block is written whole or not at all. SQLite's journal
    // accepts only power-of-two sector sizes (a journal header giving any
    // other is taken for an empty journal, and a hot journal would never be
    // played back): the largest one within a logical block.
    *characteristics |= SQLITE_IOCAP_ATOMIC;
    *sector = static_cast<int>(std::bit_floor(drv->erase_block_size / 4096 * VFLASH_DATA_PER_4K));
  } else {
    *characteristics |= atomic_flag_of(drv->erase_block_size);
    *sector = static_cast<int>(drv->erase_block_size);
  }
}

verr_t vsqlite_vfs_register(const char* name, const vsqlite_backing& backing) {
  if (!name || !*name || (!backing.file && !backing.dir)) return VERR_INVAL;
  if (!vsqlite_configured()) return VERR_NOSERVICE;
  vmutex_hold g(vsqlite_module_lock());
  if (!g.locked()) return g.rc();
  if (sqlite3_vfs_find(name)) return VERR_BUSY;
  auto v = std::unique_ptr<vsqlite_vfs>(new (std::nothrow) vsqlite_vfs);
  if (!v) return VERR_NOMEM;
  v->name = name;
  v->single = backing.file != nullptr;
  if (v->single) {
    v->file = retained(backing.file);
    v->journal = retained(backing.journal);
  } else {
    v->dir = backing.dir;
  }
  vsqlite_vfs_geometry(v->file, &v->characteristics, &v->sector);
  fill_methods(v.get());
  if (int s = sqlite3_vfs_register(&v->base, 0); s != SQLITE_OK) {
    drop_files(v.get());
    return -100 - s;
  }
  v.release();
  return 0;
}

void vsqlite_vfs_unregister(const char* name) {
  vmutex_hold g(vsqlite_module_lock());
  sqlite3_vfs* found = name ? sqlite3_vfs_find(name) : nullptr;
  if (!found || found->xOpen != vfs_open) return;
  sqlite3_vfs_unregister(found);
  vsqlite_vfs* v = vfs_of(found);
  drop_files(v);
  delete v;
}
