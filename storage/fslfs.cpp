// The littlefs file system "fslfs" (contract in storage/fslfs.h): the slots
// of the type, each a littlefs call under the instance lock.
//
// Instance data (create/free): the lock, the littlefs state and
// configuration, the mount argument and the list of open files. Open file
// objects: a littlefs file handle, the instance, a link in the instance's
// list and one reference on the serving mount (also recorded in the vobj
// header's ctx word); the destroy function unlinks and closes the littlefs
// file under the instance lock and then drops the mount.
#include "storage/fslfs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/fslfs_internal.h"
#include "storage/volume_path.h"
#include "storage/volume_probe.h"

namespace {

// Whether the device holds nothing that looks like a volume.
bool blank_device(vhandle flash, const vflash_driver& drv) {
  volume_found found;
  return volume_probe_flash(flash, drv.device_size, &found) == 0 && found.kind == volume_kind::none;
}

constexpr uint32_t kOpenMask = 0x703;  // the VUFS bits that are littlefs open flags

struct fslfs_file {
  lfs_file_t file{};
  fslfs_instance* in = nullptr;
  vlist link;
  bool open = false;  // the littlefs handle is open (cleared by detach)
  vhandle mount = nullptr;  // counted reference
};

// Closes the littlefs file and unlinks it; the caller holds the lock. The
// result of the close (the commit of what was written): a caller that
// closes through vufs_close has had it from the close slot already.
int close_locked(fslfs_file* f) {
  if (!f->open) return 0;
  vlist_unlink(&f->link);
  const int rc = lfs_file_close(&f->in->lfs, &f->file);
  f->open = false;
  return rc;
}

void file_destroy(vhandle h) {
  fslfs_file* f = vobj_body<fslfs_file>(h);
  if (f->in) {
    vmutex_hold hold(f->in->lock);
    close_locked(f);
  }
  if (f->mount) vobj_release(f->mount);
  vobj_free<fslfs_file>(h);
}

fslfs_file* file_of(vhandle h) {
  if (!vobj_valid(h, file_destroy)) return nullptr;
  return vobj_body<fslfs_file>(h);  // whether it is still open is asked under the lock
}

fslfs_instance* instance_of(const vufs_opctx* ctx) {
  if (!ctx) return nullptr;
  auto* in = static_cast<fslfs_instance*>(vufs_mount_instance(ctx->mount));
  return in && in->mounted ? in : nullptr;
}


// Makes every directory on path whose name ends at a '/' before end, and
// the one ending at end, left to right; an existing one is fine. The first
// other failure ends it: 0 or that littlefs code.
int make_dirs(fslfs_instance* in, const std::string& path, size_t end) {
  for (size_t i = 1; i <= end; ++i) {
    if (i != end && path[i] != '/') continue;
    const int rc = lfs_mkdir(&in->lfs, path.substr(0, i).c_str());
    if (rc != 0 && rc != LFS_ERR_EXIST) return rc;
  }
  return 0;
}

// Writes the listing of directory path ("" is the root) into a new RAM file
// and hands it back with -17.
verr_t open_listing(fslfs_instance* in, const std::string& path, vhandle* out) {
  const bool root = path.empty();
  lfs_dir_t dir;
  if (int rc = lfs_dir_open(&in->lfs, &dir, root ? "/" : path.c_str()); rc != 0) return fslfs_code(rc);
  vhandle listing = vufs_listing_open(root ? VUFS_ATTR_DIR | VUFS_ATTR_MOUNT : VUFS_ATTR_DIR);
  if (!listing) {
    const verr_t rc = verr_last_failure();
    lfs_dir_close(&in->lfs, &dir);
    return rc;
  }
  // "." and ".." are ours; littlefs yields its own first, which are skipped.
  const vufs_attr dot{VUFS_ATTR_DIR, 0, 0, 0, 0};
  bool more = vufs_listing_add(listing, ".", dot) == 1 && vufs_listing_add(listing, "..", dot) == 1;
  lfs_info info;
  int read = 1;
  // Bounded by the directory's entries: littlefs walks each pair once.
  while (more && (read = lfs_dir_read(&in->lfs, &dir, &info)) > 0) {
    if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) continue;
    const bool file = info.type == LFS_TYPE_REG;
    const vufs_attr a{file ? VUFS_ATTR_FILE : VUFS_ATTR_DIR, 0, 0, 0, file ? uint64_t{info.size} : 0};
    more = vufs_listing_add(listing, info.name, a) == 1;
  }
  lfs_dir_close(&in->lfs, &dir);
  // A listing cut short by a failing volume is no listing.
  if (read < 0) {
    vufs_close(listing);
    return fslfs_code(read);
  }
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// Opens the littlefs file as a new object with two references.
verr_t open_file(fslfs_instance* in, const std::string& path, uint32_t mode, vhandle mount, vhandle* out) {
  if (!vobj_retain(mount)) return VERR_GONE;
  vobj_ref mount_ref(mount);
  vhandle h = vobj_make<fslfs_file>(file_destroy);
  if (!h) return VERR_NOMEM;
  fslfs_file* f = vobj_body<fslfs_file>(h);
  if (int rc = lfs_file_open(&in->lfs, &f->file, path.c_str(), static_cast<int>(mode & kOpenMask)); rc != 0) {
    vobj_free<fslfs_file>(h);
    return fslfs_code(rc);
  }
  f->in = in;
  f->open = true;
  vlist_push_back(&in->files, &f->link);
  f->mount = mount_ref.release();
  vufs_owner_set_mount(h, mount);
  vobj_retain(h);
  *out = h;
  return 0;
}

// ---- slots ----------------------------------------------------------------

verr_t lfs_open_slot(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  fslfs_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  const volume_path p = volume_path_normalise(path);
  vmutex_hold hold(in->lock);
  if (p.text.empty()) return open_listing(in, p.text, out);
  lfs_info info;
  const int rc = lfs_stat(&in->lfs, p.text.c_str(), &info);
  if (rc == 0) {
    if (info.type == LFS_TYPE_DIR) return open_listing(in, p.text, out);
    return open_file(in, p.text, mode, ctx->mount, out);
  }
  if (rc != LFS_ERR_NOENT) return fslfs_code(rc);
  // Nothing is made for an open that may not create.
  if (!(mode & VUFS_CREATE)) return fslfs_code(LFS_ERR_NOENT);
  // A directory that could not be made (a full or failing volume) is the
  // answer, not the no-entry of the open after it.
  if (p.dir) {
    if (int rc = make_dirs(in, p.text, p.text.size()); rc != 0) return fslfs_code(rc);
    return open_listing(in, p.text, out);
  }
  const size_t cut = p.text.rfind('/');
  if (cut != std::string::npos) {
    if (int rc = make_dirs(in, p.text, cut); rc != 0) return fslfs_code(rc);
  }
  return open_file(in, p.text, mode, ctx->mount, out);
}

verr_t lfs_stat_slot(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  fslfs_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  const volume_path p = volume_path_normalise(path);
  if (p.text.empty()) {
    *out = vufs_attr{VUFS_ATTR_DIR | VUFS_ATTR_MOUNT, 0, 0, 0, 0};
    return 0;
  }
  vmutex_hold hold(in->lock);
  lfs_info info;
  if (int rc = lfs_stat(&in->lfs, p.text.c_str(), &info); rc != 0)
    return rc == LFS_ERR_NOENT ? VERR_NOTFOUND : fslfs_code(rc);
  const bool file = info.type == LFS_TYPE_REG;
  *out = vufs_attr{file ? VUFS_ATTR_FILE : VUFS_ATTR_DIR, 0, 0, 0, file ? uint64_t{info.size} : 0};
  return 0;
}

verr_t lfs_remove_slot(const char* path, vufs_opctx* ctx) {
  fslfs_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  volume_path p = volume_path_normalise(path);
  if (p.text.empty()) return VERR_NOTSUP;
  vmutex_hold hold(in->lock);
  if (int rc = lfs_remove(&in->lfs, p.text.c_str()); rc != 0) return fslfs_code(rc);
  // The parents it left empty, innermost first; the first that stays ends
  // it. One that is not empty (or gone) is no failure; a failing volume is.
  for (size_t cut = p.text.rfind('/'); cut != std::string::npos; cut = p.text.rfind('/')) {
    p.text.resize(cut);
    const int rc = lfs_remove(&in->lfs, p.text.c_str());
    if (rc == LFS_ERR_NOTEMPTY || rc == LFS_ERR_NOENT) break;
    if (rc != 0) return fslfs_code(rc);
  }
  return 0;
}

verr_t lfs_rename_slot(const char* from, const char* to, vufs_opctx* ctx) {
  fslfs_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  const volume_path a = volume_path_normalise(from);
  const volume_path b = volume_path_normalise(to);
  vmutex_hold hold(in->lock);
  const int rc = lfs_rename(&in->lfs, a.text.c_str(), b.text.c_str());
  return rc == 0 ? 0 : fslfs_code(rc);
}

// Moves to pos (-1: the size including unwritten appends); the position
// reached goes to *reached.
verr_t seek_locked(fslfs_file* f, int64_t pos, int64_t* reached) {
  lfs_t* lfs = &f->in->lfs;
  if (pos == -1) {
    const lfs_soff_t size = lfs_file_size(lfs, &f->file);
    if (size < 0) return fslfs_code(size);
    pos = size;
  }
  if (pos < 0 || pos > int64_t{lfs->file_max}) return fslfs_code(LFS_ERR_INVAL);
  const lfs_soff_t r = lfs_file_seek(lfs, &f->file, static_cast<lfs_soff_t>(pos), LFS_SEEK_SET);
  if (r < 0) return fslfs_code(r);
  *reached = r;
  return 0;
}

verr_t lfs_seek_slot(vhandle obj, int64_t* pos, vufs_opctx*) {
  fslfs_file* f = file_of(obj);
  if (!f || !pos) return VERR_INVAL;
  vmutex_hold hold(f->in->lock);
  if (!f->open) return VERR_GONE;
  return seek_locked(f, *pos, pos);
}

verr_t lfs_truncate_slot(vhandle obj, int64_t* size, vufs_opctx*) {
  fslfs_file* f = file_of(obj);
  if (!f || !size) return VERR_INVAL;
  vmutex_hold hold(f->in->lock);
  if (!f->open) return VERR_GONE;
  int64_t at = 0;
  if (verr_t rc = seek_locked(f, *size, &at); rc != 0) return rc;
  lfs_t* lfs = &f->in->lfs;
  if (int rc = lfs_file_truncate(lfs, &f->file, static_cast<lfs_off_t>(at)); rc != 0) return fslfs_code(rc);
  if (int rc = lfs_file_sync(lfs, &f->file); rc != 0) return fslfs_code(rc);
  *size = at;
  return 0;
}

verr_t lfs_read_slot(vhandle obj, void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  fslfs_file* f = file_of(obj);
  if (!f || !buf || !len) return VERR_INVAL;
  vmutex_hold hold(f->in->lock);
  if (!f->open) return VERR_GONE;
  const lfs_ssize_t n = lfs_file_read(&f->in->lfs, &f->file, buf, *len);
  if (n < 0) return fslfs_code(n);
  *len = static_cast<uint32_t>(n);
  return 0;
}

verr_t lfs_write_slot(vhandle obj, const void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  fslfs_file* f = file_of(obj);
  if (!f || !len) return VERR_INVAL;
  vmutex_hold hold(f->in->lock);
  if (!f->open) return VERR_GONE;
  if (*len == 0) {
    const int rc = lfs_file_sync(&f->in->lfs, &f->file);
    return rc == 0 ? 0 : fslfs_code(rc);
  }
  if (!buf) return VERR_INVAL;
  const lfs_ssize_t n = lfs_file_write(&f->in->lfs, &f->file, buf, *len);
  if (n < 0) return fslfs_code(n);
  *len = static_cast<uint32_t>(n);
  return 0;
}

// vufs_close: commits what was written through the handle, so that the
// caller hears when that fails. The littlefs file itself is closed when the
// last reference goes (another holder of the handle may still use it).
verr_t lfs_close_slot(vhandle obj, vufs_opctx*) {
  fslfs_file* f = file_of(obj);
  if (!f || !f->in) return VERR_INVAL;
  vmutex_hold hold(f->in->lock);
  // As the littlefs close: only a handle open for writing commits.
  if (!f->open || !(f->file.flags & LFS_O_WRONLY)) return 0;
  const int rc = lfs_file_sync(&f->in->lfs, &f->file);
  return rc == 0 ? 0 : fslfs_code(rc);
}

verr_t lfs_statfs_slot(vufs_mount_inst* inst, uint64_t* total, uint64_t* used) {
  if (!inst || !total || !used) return VERR_INVAL;
  auto* in = static_cast<fslfs_instance*>(inst->instance);
  if (!in || !in->mounted) return VERR_INVAL;
  vmutex_hold hold(in->lock);
  const lfs_ssize_t blocks = lfs_fs_size(&in->lfs);
  if (blocks < 0) return fslfs_code(blocks);
  const uint64_t count = in->cfg.block_count;
  *total = count * in->cfg.block_size;
  *used = std::min<uint64_t>(static_cast<uint64_t>(blocks), count) * in->cfg.block_size;
  return 0;
}

// Ends what attach took on the flash file: its run and its store's lock.
// Instance lock held.
void let_flash_go(fslfs_instance* in) {
  (void)fslfs_device_flush(in);  // detach flushed and reported already; a failed attach has no one to tell
  vufs_run_end(&in->run);
  if (in->flash_lock) vobj_release(in->flash_lock);
  in->flash_lock = nullptr;
  in->flash = nullptr;
}

verr_t lfs_attach_slot(vufs_mount_inst* inst) {
  if (!inst || !inst->instance || !inst->arg) return VERR_INVAL;
  auto* in = static_cast<fslfs_instance*>(inst->instance);
  const auto* arg = static_cast<const fslfs_arg*>(inst->arg);
  if (!arg->flash || !vufs_is_type(arg->flash, "fsflash")) return VERR_INVAL;
  const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(arg->flash));
  if (!drv || drv->record || drv->erase_block_size == 0 || drv->program_unit == 0 ||
      drv->device_size / drv->erase_block_size > UINT32_MAX)
    return VERR_INVAL;
  vmutex_hold hold(in->lock);
  if (in->flash) return VERR_EXISTS;
  in->arg = *arg;
  in->flash = arg->flash;
  vufs_run_begin(&in->run, in->flash);  // without it the hooks make single calls
  in->flash_lock = fsflash_store_lock(in->flash);
  fslfs_build_config(in, *drv);
  int rc = lfs_mount(&in->lfs, &in->cfg);
  // Over what looks like a volume (another littlefs geometry, FAT, a
  // partition table) only when asked for by name.
  if (rc != 0 && (arg->format == FSLFS_FORMAT_OVER || (arg->format && blank_device(in->flash, *drv)))) {
    rc = lfs_format(&in->lfs, &in->cfg);
    if (rc == 0) rc = lfs_mount(&in->lfs, &in->cfg);
  }
  if (rc != 0) {
    let_flash_go(in);
    return fslfs_code(rc);
  }
  in->mounted = true;
  return 0;
}

verr_t lfs_detach_slot(vufs_mount_inst* inst) {
  if (!inst || !inst->instance) return VERR_INVAL;
  auto* in = static_cast<fslfs_instance*>(inst->instance);
  vmutex_hold hold(in->lock);
  if (!in->mounted) return 0;
  // Bounded: every round unlinks one file. The first failure to commit a
  // file's writes is reported.
  int rc = 0;
  while (!vlist_empty(&in->files)) {
    const int closed = close_locked(vlist_entry(in->files.next, &fslfs_file::link));
    if (rc == 0) rc = closed;
  }
  const int unmounted = lfs_unmount(&in->lfs);
  if (rc == 0) rc = unmounted;
  const int flushed = fslfs_device_flush(in);
  let_flash_go(in);
  in->mounted = false;
  if (rc != 0) return fslfs_code(rc);
  return flushed;
}

verr_t lfs_create_slot(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  auto* in = new (std::nothrow) fslfs_instance;
  if (!in) return VERR_NOMEM;
  vlist_init(&in->files);
  if (verr_t rc = vmutex_create(&in->lock); rc != 0) {
    delete in;
    return rc;
  }
  *instance = in;
  return 0;
}

verr_t lfs_free_slot(void* instance) {
  auto* in = static_cast<fslfs_instance*>(instance);
  if (!in) return 0;
  vobj_release(in->lock);
  delete in;
  return 0;
}

constexpr vufs_ops kOps = [] {
  vufs_ops o{};
  o.remove = lfs_remove_slot;
  o.stat = lfs_stat_slot;
  o.rename = lfs_rename_slot;
  o.open = lfs_open_slot;
  o.seek = lfs_seek_slot;
  o.truncate = lfs_truncate_slot;
  o.read = lfs_read_slot;
  o.write = lfs_write_slot;
  o.close = lfs_close_slot;
  o.statfs = lfs_statfs_slot;
  o.attach = lfs_attach_slot;
  o.detach = lfs_detach_slot;
  o.create = lfs_create_slot;
  o.free = lfs_free_slot;
  return o;
}();

}  // namespace

verr_t fslfs_register() { return vufs_builtin_register("fslfs", kOps, nullptr); }
