// The FAT file system "fsfat" (contract in storage/fsfat.h): the slots of
// the type, each an engine call on the mount's volume.
//
// Instance data (create/free): the two locks, the mount path, the mount
// argument, the geometry, the drive number, the engine's volume and the
// list of open files. Open file objects: an engine file handle, the
// instance, a link in the instance's list and one reference on the serving
// mount (also recorded in the vobj header's ctx word); the destroy function
// unlinks and closes the engine file under the instance lock and then drops
// the mount. A file object exists only while its mount does, and slots run
// with the owner retained, so a handle is never closed under a running slot.
#include "storage/fsfat.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_escape.h"
#include "fs/vufs_builtin.h"
#include "storage/fsfat_internal.h"
#include "storage/fsflash.h"
#include "storage/volume_path.h"
#include "storage/volume_probe.h"

namespace {

constexpr const char* kListingName = ".vorn_dir_file_";
// Read, write, shared read and write, create, truncate.
constexpr uint32_t kListingFileMode =
    VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_CREATE | VUFS_TRUNC;
constexpr size_t kFormatWork = 8192;
constexpr uint32_t kMaxListed = 65536;  // the engine's bound on entries per directory

struct fsfat_file {
  fat_file file{};
  fsfat_instance* in = nullptr;
  vlist link;
  bool open = false;  // the engine handle is open (cleared by detach)
  vhandle mount = nullptr;  // counted reference
  // A position past the end of a file open for writing: the engine stays at
  // the end, and the gap is filled with zeros only when the file is written
  // there. A seek alone never changes a file. -1 when the position is the
  // engine's own. Atomic: slots of one handle may run on several threads
  // (what they make of one position together is the caller's business).
  std::atomic<int64_t> ahead{-1};
};

// Closes the engine file and unlinks it; the caller holds the instance lock.
void close_locked(fsfat_file* f) {
  if (!f->open) return;
  vlist_unlink(&f->link);
  f_close(&f->file);
  f->open = false;
}

void file_destroy(vhandle h) {
  fsfat_file* f = vobj_body<fsfat_file>(h);
  if (f->in) {
    vmutex_hold hold(f->in->lock);
    close_locked(f);
  }
  if (f->mount) vobj_release(f->mount);
  vobj_free<fsfat_file>(h);
}

// The open file of a handle; none when invalid or closed by detach.
fsfat_file* file_of(vhandle h) {
  if (!vobj_valid(h, file_destroy)) return nullptr;
  fsfat_file* f = vobj_body<fsfat_file>(h);
  return f->open ? f : nullptr;
}

fsfat_instance* instance_of(const vufs_opctx* ctx) {
  if (!ctx) return nullptr;
  auto* in = static_cast<fsfat_instance*>(vufs_mount_instance(ctx->mount));
  return in && in->mounted ? in : nullptr;
}


// The drive path "%d:/%s" of rel on in's drive; what the engine takes is the
// part after the drive prefix (engine()). -57 when it is 256 bytes or more.
struct drive_path {
  char text[FSFAT_PATH_MAX];
  size_t prefix = 0;
  const char* engine() const { return text + prefix; }
};

verr_t form(const fsfat_instance* in, const std::string& rel, drive_path* out) {
  const int n = std::snprintf(out->text, sizeof out->text, "%d:/%s", in->drive, rel.c_str());
  if (n < 0 || n >= static_cast<int>(sizeof out->text)) return VERR_INVAL;
  out->prefix = static_cast<size_t>(std::strchr(out->text, ':') - out->text) + 1;
  return 0;
}

uint32_t flags_of(const fat_info& info) {
  return ((info.fattrib & AM_DIR) ? VUFS_ATTR_DIR : VUFS_ATTR_FILE) | info.fattrib;
}

vufs_attr attr_of(const fat_info& info) {
  const bool dir = info.fattrib & AM_DIR;
  return vufs_attr{flags_of(info), 0, fsfat_seconds(info.fdate, info.ftime), 0, dir ? 0 : info.fsize};
}

// Makes every directory of rel that ends at a '/' before end, and the one
// ending at end, left to right; an existing one is fine, any other failure
// is returned.
verr_t make_dirs(fsfat_instance* in, const std::string& rel, size_t end) {
  for (size_t i = 1; i <= end; ++i) {
    if (i != end && rel[i] != '/') continue;
    drive_path dp;
    if (verr_t rc = form(in, rel.substr(0, i), &dp); rc != 0) return rc;
    const fat_result r = f_mkdir(&in->fs, dp.engine());
    if (r != FR_OK && r != FR_EXIST) return fsfat_code(r);
  }
  return 0;
}

// The file a listing of directory rel is written to: a new RAM file, or
// with the listing-file flag the listing file inside the directory.
vhandle listing_target(fsfat_instance* in, const std::string& rel, uint32_t attrs) {
  if (!in->arg.listing_file) return vufs_listing_open(attrs);
  const std::string path = in->mount_path + "/" + vufs_name_escape(rel) + "/" + kListingName;
  return vufs_open(path.c_str(), kListingFileMode, attrs, nullptr, nullptr);
}

// Writes the listing of directory rel ("" is the root) and hands it back
// positioned at 0 with -17.
verr_t open_listing(fsfat_instance* in, const std::string& rel, vhandle* out) {
  drive_path dp;
  if (verr_t rc = form(in, rel, &dp); rc != 0) return rc;
  const uint32_t attrs = rel.empty() ? VUFS_ATTR_DIR | VUFS_ATTR_MOUNT : VUFS_ATTR_DIR;
  vhandle listing = listing_target(in, rel, attrs);
  if (!listing) return verr_last_failure();
  fat_dir dir;
  if (fat_result r = f_opendir(&in->fs, &dir, dp.engine()); r != FR_OK) {
    vufs_close(listing);
    return fsfat_code(r);
  }
  // The entry is big (a long name in UTF-8); it lives on the heap.
  auto info = std::make_unique<fat_info>();
  fat_result r = FR_OK;
  for (uint32_t i = 0; i < kMaxListed; ++i) {
    if ((r = f_readdir(&dir, info.get())) != FR_OK || info->fname[0] == 0) break;
    const char* name = info->fname;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || vufs_name_equal(name, kListingName)) continue;
    if (vufs_listing_add(listing, name, attr_of(*info)) != 1) break;
  }
  f_closedir(&dir);
  verr_t rc = fsfat_code(r);
  if (rc == 0) rc = vufs_listing_rewind(listing);
  if (rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// Opens the engine file as a new object with two references.
verr_t open_file(fsfat_instance* in, const drive_path& dp, uint32_t mode, vhandle mount, vhandle* out) {
  if (!vobj_retain(mount)) return VERR_GONE;
  vobj_ref mount_ref(mount);
  vhandle h = vobj_make<fsfat_file>(file_destroy);
  if (!h) return VERR_NOMEM;
  fsfat_file* f = vobj_body<fsfat_file>(h);
  if (fat_result r = f_open(&in->fs, &f->file, dp.engine(), fsfat_mode(mode)); r != FR_OK) {
    vobj_free<fsfat_file>(h);
    return fsfat_code(r);
  }
  f->in = in;
  f->mount = mount_ref.release();
  vufs_owner_set_mount(h, mount);
  {
    vmutex_hold hold(in->lock);
    f->open = true;
    vlist_push_back(&in->files, &f->link);
  }
  vobj_retain(h);
  *out = h;
  return 0;
}

// ---- slots ----------------------------------------------------------------

verr_t fat_open_slot(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  fsfat_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  const volume_path p = volume_path_normalise(path);
  if (p.text.empty()) return open_listing(in, p.text, out);
  drive_path dp;
  if (verr_t rc = form(in, p.text, &dp); rc != 0) return rc;
  fat_info info;
  const fat_result r = f_stat(&in->fs, dp.engine(), &info);
  if (r == FR_OK) {
    if (info.fattrib & AM_DIR) return open_listing(in, p.text, out);
    return open_file(in, dp, mode, ctx->mount, out);
  }
  if (r != FR_NO_FILE && r != FR_NO_PATH) return fsfat_code(r);
  // Nothing is made for an open that may not create.
  if (!(mode & VUFS_CREATE)) return fsfat_code(r);
  if (p.dir) {
    if (verr_t rc = make_dirs(in, p.text, p.text.size()); rc != 0) return rc;
    return open_listing(in, p.text, out);
  }
  const size_t cut = p.text.rfind('/');
  if (cut != std::string::npos)
    if (verr_t rc = make_dirs(in, p.text, cut); rc != 0) return rc;
  return open_file(in, dp, mode, ctx->mount, out);
}

verr_t fat_stat_slot(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  fsfat_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  const volume_path p = volume_path_normalise(path);
  if (p.text.empty()) {
    *out = vufs_attr{VUFS_ATTR_DIR | VUFS_ATTR_MOUNT, 0, 0, 0, 0};
    return 0;
  }
  drive_path dp;
  if (verr_t rc = form(in, p.text, &dp); rc != 0) return rc;
  fat_info info;
  if (fat_result r = f_stat(&in->fs, dp.engine(), &info); r != FR_OK) return fsfat_code(r);
  *out = attr_of(info);
  return 0;
}

verr_t fat_remove_slot(const char* path, vufs_opctx* ctx) {
  fsfat_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  volume_path p = volume_path_normalise(path);
  if (p.text.empty()) return VERR_NOTSUP;
  drive_path dp;
  if (verr_t rc = form(in, p.text, &dp); rc != 0) return rc;
  if (fat_result r = f_unlink(&in->fs, dp.engine()); r != FR_OK) return fsfat_code(r);
  // The parents it left empty, innermost first; the first that stays ends it.
  for (size_t cut = p.text.rfind('/'); cut != std::string::npos; cut = p.text.rfind('/')) {
    p.text.resize(cut);
    if (form(in, p.text, &dp) != 0 || f_unlink(&in->fs, dp.engine()) != FR_OK) break;
  }
  return 0;
}

verr_t fat_rename_slot(const char* from, const char* to, vufs_opctx* ctx) {
  fsfat_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  drive_path a, b;
  if (verr_t rc = form(in, volume_path_normalise(from).text, &a); rc != 0) return rc;
  if (verr_t rc = form(in, volume_path_normalise(to).text, &b); rc != 0) return rc;
  return fsfat_code(f_rename(&in->fs, a.engine(), b.engine()));
}

// Writes zeros from the end of the file up to size (the file grows; the
// position ends there). A full volume gives -22.
verr_t grow_with_zeros(fsfat_file* f, uint64_t size) {
  static const uint8_t kZeros[4096] = {};
  if (fat_result r = f_lseek(&f->file, f_size(&f->file)); r != FR_OK) return fsfat_code(r);
  // Every round writes at least one byte or returns.
  while (f_tell(&f->file) < size) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof kZeros, size - f_tell(&f->file)));
    uint32_t done = 0;
    if (fat_result r = f_write(&f->file, kZeros, n, &done); r != FR_OK) return fsfat_code(r);
    if (done == 0) return VERR_FULL;
  }
  return 0;
}

// The largest size a file of this volume may reach (4 GiB - 1 but on exFAT).
uint64_t size_limit(const fsfat_file* f) { return f_size_max(f->file.fs); }

// Moves to pos (-1: the end); the position reached goes to *reached. A
// writable file keeps a position past its end without growing; a read-only
// one stops at its end.
verr_t seek_to(fsfat_file* f, int64_t pos, int64_t* reached) {
  if (pos == -1) pos = f_size(&f->file);
  if (pos < 0) return VERR_INVAL;
  f->ahead = -1;
  if (static_cast<uint64_t>(pos) > f_size(&f->file) && (f->file.mode & FA_WRITE)) {
    if (static_cast<uint64_t>(pos) > size_limit(f)) return VERR_RANGE;
    if (fat_result r = f_lseek(&f->file, f_size(&f->file)); r != FR_OK) return fsfat_code(r);
    f->ahead = pos;
    *reached = pos;
    return 0;
  }
  if (fat_result r = f_lseek(&f->file, static_cast<uint64_t>(pos)); r != FR_OK) return fsfat_code(r);
  *reached = f_tell(&f->file);
  return 0;
}

verr_t fat_seek_slot(vhandle obj, int64_t* pos, vufs_opctx*) {
  fsfat_file* f = file_of(obj);
  if (!f || !pos) return VERR_INVAL;
  return seek_to(f, *pos, pos);
}

verr_t fat_truncate_slot(vhandle obj, int64_t* size, vufs_opctx*) {
  fsfat_file* f = file_of(obj);
  if (!f || !size) return VERR_INVAL;
  const int64_t want = *size == -1 ? static_cast<int64_t>(f_size(&f->file)) : *size;
  if (want < 0) return VERR_INVAL;
  if (!(f->file.mode & FA_WRITE)) return fsfat_code(FR_DENIED);
  f->ahead = -1;
  if (static_cast<uint64_t>(want) > f_size(&f->file)) {
    // Growing: the new bytes read as zeros.
    if (static_cast<uint64_t>(want) > size_limit(f)) return VERR_RANGE;
    if (verr_t rc = grow_with_zeros(f, static_cast<uint64_t>(want)); rc != 0) return rc;
  } else {
    if (fat_result r = f_lseek(&f->file, static_cast<uint64_t>(want)); r != FR_OK) return fsfat_code(r);
    if (fat_result r = f_truncate(&f->file); r != FR_OK) return fsfat_code(r);
  }
  *size = want;
  return 0;
}

verr_t fat_read_slot(vhandle obj, void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  fsfat_file* f = file_of(obj);
  if (!f || !buf || !len) return VERR_INVAL;
  if (f->ahead >= 0) {  // past the end: nothing to read
    *len = 0;
    return 0;
  }
  uint32_t done = 0;
  if (fat_result r = f_read(&f->file, buf, *len, &done); r != FR_OK) return fsfat_code(r);
  *len = done;
  return 0;
}

// vufs_close: writes back what was written through the handle (data in the
// engine's cache, the entry's size and start), so that the caller hears when
// that fails. The engine file itself is closed when the last reference goes
// (another holder of the handle may still use it); a handle detach already
// closed has nothing left to write.
verr_t fat_close_slot(vhandle obj, vufs_opctx*) {
  fsfat_file* f = file_of(obj);
  if (!f || !(f->file.mode & FA_WRITE)) return 0;
  return fsfat_code(f_sync(&f->file));
}

// A write that moves no byte while bytes were asked for found the volume
// full (the engine reports that as a short count): -22; a file at the
// largest size the volume allows gives -25.
verr_t fat_write_slot(vhandle obj, const void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  fsfat_file* f = file_of(obj);
  if (!f || !len) return VERR_INVAL;
  if (*len == 0) return fsfat_code(f_sync(&f->file));
  if (!buf) return VERR_INVAL;
  if (const int64_t at = f->ahead.exchange(-1); at >= 0) {
    if (verr_t rc = grow_with_zeros(f, static_cast<uint64_t>(at)); rc != 0) return rc;
  }
  uint32_t done = 0;
  if (fat_result r = f_write(&f->file, buf, *len, &done); r != FR_OK) return fsfat_code(r);
  if (done == 0) return f_tell(&f->file) >= size_limit(f) ? VERR_RANGE : VERR_FULL;
  *len = done;
  return 0;
}

verr_t fat_statfs_slot(vufs_mount_inst* inst, uint64_t* total, uint64_t* used) {
  if (!inst || !total || !used) return VERR_INVAL;
  auto* in = static_cast<fsfat_instance*>(inst->instance);
  if (!in || !in->mounted) return VERR_INVAL;
  vmutex_hold hold(in->lock);
  uint32_t free_clusters = 0, csize = 0, entries = 0;
  if (fat_result r = f_getfree(&in->fs, &free_clusters, &csize, &entries); r != FR_OK) return fsfat_code(r);
  const uint64_t clusters = entries - 2u;
  *total = clusters * csize * in->sector_size;
  *used = free_clusters > clusters ? 0 : (clusters - free_clusters) * csize * in->sector_size;
  return 0;
}

// Mounts the volume, formatting a disk without one when allowed (over a
// recognised boot record or superblock only with FSFAT_FORMAT_OVER). A format
// first lays out the journal at the end of the device (when it has the
// blocks to spare) and makes the volume stop before it; the format's own
// writes need no journal, the device holding nothing yet.
verr_t mount_volume(fsfat_instance* in, uint64_t device_size) {
  fat_result r = f_mount(&in->fs, &in->disk);
  if (r == FR_NO_FILESYSTEM && in->arg.format == FSFAT_FORMAT_BLANK) {
    // A device that holds what looks like a volume is never formatted over
    // unless the caller asked for that by name.
    volume_found found;
    if (verr_t rc = volume_probe_flash(in->flash, device_size, &found); rc != 0) return rc;
    if (found.kind != volume_kind::none) return fsfat_code(r);
  }
  if (r == FR_NO_FILESYSTEM && in->arg.format) {
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kFormatWork]);
    if (!work) return VERR_NOMEM;
    const bool made = !in->journal.active;
    if (made) {
      const verr_t rc = fsfat_journal_create(&in->journal, in->flash, in->erase_size, device_size);
      if (rc != 0 && rc != VERR_INVAL) return rc;
      in->sector_count = fsfat_journal_volume_bytes(&in->journal, device_size) / in->sector_size;
    }
    fat_mkfs_opt opt{};
    opt.fmt = in->arg.fat_types;
    const bool journal = in->journal.active;
    in->journal.active = false;
    r = f_mkfs(&in->disk, &opt, work.get(), kFormatWork);
    in->journal.active = journal;
    // A format that failed leaves the device as it found it.
    if (r != FR_OK && made && journal) fsfat_journal_wipe(&in->journal);
    in->disk.tearable = !in->journal.active;
    if (r == FR_OK) r = f_mount(&in->fs, &in->disk);
  }
  return fsfat_code(r);
}

// Forgets what attach set up (the drive slot excepted).
void forget_device(fsfat_instance* in) {
  in->flash = nullptr;
  in->block_buffer.reset();
  in->whole_blocks = false;
  in->sector_cache.reset();
  in->sector_tags.reset();
  in->cache_slots = 0;
  in->journal = fsfat_journal{};
}

verr_t fat_attach_slot(vufs_mount_inst* inst) {
  if (!inst || !inst->instance || !inst->arg) return VERR_INVAL;
  auto* in = static_cast<fsfat_instance*>(inst->instance);
  const auto* arg = static_cast<const fsfat_arg*>(inst->arg);
  if (!arg->flash || !vufs_is_type(arg->flash, "fsflash")) return VERR_INVAL;
  const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(arg->flash));
  if (!drv || drv->record) return VERR_INVAL;
  // Sectors are erase blocks, at most 4096 bytes; the engine takes powers of
  // two from 512.
  const uint32_t ss = std::min(drv->erase_block_size, FAT_MAX_SS);
  if (ss < FAT_MIN_SS || (ss & (ss - 1)) || drv->erase_block_size % ss || drv->device_size / ss == 0)
    return VERR_INVAL;
  vmutex_hold hold(in->lock);
  if (in->flash) return VERR_EXISTS;
  in->arg = *arg;
  in->flash = arg->flash;
  in->sector_size = ss;
  in->erase_size = drv->erase_block_size;
  in->whole_blocks = drv->block && in->erase_size == ss;
  if (drv->block) fsfat_cache_make(in);
  if (in->erase_size != ss) {
    in->block_buffer.reset(new (std::nothrow) uint8_t[in->erase_size]);
    if (!in->block_buffer) {
      forget_device(in);
      return VERR_NOMEM;
    }
  }
  // A journal left by a cut is replayed before the volume is looked at.
  if (const int rc = fsfat_journal_open(&in->journal, in->flash, in->erase_size, drv->device_size); rc < 0) {
    forget_device(in);
    return rc;
  }
  in->sector_count = fsfat_journal_volume_bytes(&in->journal, drv->device_size) / ss;
  const int drive = fsfat_drive_claim(in);
  if (drive < 0) {
    forget_device(in);
    return drive;
  }
  in->drive = drive;
  fsfat_build_disk(in);
  // Without the journal a cut inside a write of the boot sector would lose
  // the volume: it is written by a format only.
  in->disk.tearable = !in->journal.active;
  if (verr_t rc = mount_volume(in, drv->device_size); rc != 0) {
    fsfat_drive_release(drive);
    in->drive = -1;
    forget_device(in);
    return rc;
  }
  in->mounted = true;
  return 0;
}

verr_t fat_detach_slot(vufs_mount_inst* inst) {
  if (!inst || !inst->instance) return VERR_INVAL;
  auto* in = static_cast<fsfat_instance*>(inst->instance);
  vmutex_hold hold(in->lock);
  if (!in->mounted) return 0;
  // Bounded: every round unlinks one file.
  while (!vlist_empty(&in->files)) close_locked(vlist_entry(in->files.next, &fsfat_file::link));
  f_unmount(&in->fs);
  fsfat_drive_release(in->drive);
  in->drive = -1;
  in->mounted = false;
  forget_device(in);
  return 0;
}

verr_t fat_create_slot(void** instance, const char* mount_path) {
  if (!instance) return VERR_INVAL;
  auto* in = new (std::nothrow) fsfat_instance;
  if (!in) return VERR_NOMEM;
  vlist_init(&in->files);
  verr_t rc = vmutex_create(&in->lock);
  if (rc == 0 && (rc = vmutex_create(&in->volume_lock)) != 0) vobj_release(in->lock);
  if (rc != 0) {
    delete in;
    return rc;
  }
  if (mount_path) in->mount_path = mount_path;
  *instance = in;
  return 0;
}

verr_t fat_free_slot(void* instance) {
  auto* in = static_cast<fsfat_instance*>(instance);
  if (!in) return 0;
  vobj_release(in->volume_lock);
  vobj_release(in->lock);
  delete in;
  return 0;
}

constexpr vufs_ops kOps = [] {
  vufs_ops o{};
  o.remove = fat_remove_slot;
  o.stat = fat_stat_slot;
  o.rename = fat_rename_slot;
  o.open = fat_open_slot;
  o.seek = fat_seek_slot;
  o.truncate = fat_truncate_slot;
  o.read = fat_read_slot;
  o.write = fat_write_slot;
  o.close = fat_close_slot;
  o.statfs = fat_statfs_slot;
  o.attach = fat_attach_slot;
  o.detach = fat_detach_slot;
  o.create = fat_create_slot;
  o.free = fat_free_slot;
  return o;
}();

}  // namespace

verr_t fsfat_register() { return vufs_builtin_register("fsfat", kOps, nullptr); }
