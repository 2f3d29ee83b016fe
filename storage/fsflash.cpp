// The type "fsflash": the vufs slots of a flash mount and its registration.
// Each slot finds the store through the mount, takes its lock for the whole
// operation and calls the store (flash_store.h).
#include "storage/fsflash.h"

#include <algorithm>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_store.h"

namespace {

// The attributes stat reports for the mount: a file that is itself the mount, with no directory
// bit, since paths below it are refused.
constexpr uint32_t kFlags = VUFS_ATTR_FILE | VUFS_ATTR_MOUNT;  // 0x9000000

// Yields none when there is no context or mount instance, or when the store has no driver yet
// (before attach), so every slot answers -VERR_INVAL until attach succeeds.
vflash_store* store_of(vufs_opctx* ctx) {
  auto* s = ctx ? static_cast<vflash_store*>(vufs_mount_instance(ctx->mount)) : nullptr;
  return s && s->drv ? s : nullptr;
}

// Runs body with the store of ctx under its lock.
template <class Fn>
verr_t locked(vufs_opctx* ctx, Fn&& body) {
  vflash_store* s = store_of(ctx);
  if (!s) return VERR_INVAL;
  // The guard takes the store lock for the whole body and frees it when locked returns; a failure
  // to take it is returned without running body.
  vflash_hold g(s);
  if (g.rc() != 0) return g.rc();
  return body(s);
}

// Where a read or write happens: the 64-bit position the user argument
// points at (which then becomes the file's position), else the file's.
uint64_t io_position(vufs_opctx* ctx, void* user) {
  // The user position is written back as the file's position before the store moves any bytes.
  if (!user) return vufs_file_position(ctx->file);
  const uint64_t pos = *static_cast<const uint64_t*>(user);
  vufs_file_set_position(ctx->file, pos);
  return pos;
}

verr_t flash_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  // Only the mount itself (an empty path) can be stated.
  if (path && *path) return VERR_NOTSUP;
  if (!out) return VERR_INVAL;
  return locked(ctx, [&](vflash_store* s) {
    *out = vufs_attr{kFlags, 0, 0, 0, s->size};
    return VERR_OK;
  });
}

verr_t flash_seek(vhandle, int64_t* pos, vufs_opctx* ctx) {
  // -1 asks for the end of the data, so it resolves to size; any other position is clamped to
  // capacity, e.g. capacity 4096 and *pos 5000 gives 4096. A user word, when given, receives the
  // same result.
  if (!pos || *pos < -1) return VERR_INVAL;
  return locked(ctx, [&](vflash_store* s) {
    *pos = static_cast<int64_t>(*pos == -1 ? s->size : std::min<uint64_t>(*pos, s->capacity));
    if (ctx->user) *static_cast<uint64_t*>(ctx->user) = static_cast<uint64_t>(*pos);
    return VERR_OK;
  });
}

verr_t flash_truncate(vhandle, int64_t* size, vufs_opctx* ctx) {
  if (!size || *size < -1) return VERR_INVAL;
  return locked(ctx, [&](vflash_store* s) {
    // Truncation exists only in record mode; -1 reports the size without changing it, and
    // otherwise *size becomes whatever size vflash_truncate reached.
    if (!s->record) return VERR_NOTSUP;
    if (*size == -1) {
      *size = static_cast<int64_t>(s->size);
      return VERR_OK;
    }
    uint64_t to = static_cast<uint64_t>(*size);
    vflash_truncate(s, &to);
    *size = static_cast<int64_t>(to);
    return VERR_OK;
  });
}

verr_t flash_read(vhandle, void* buf, uint32_t* len, vufs_opctx* ctx, void* user, vhandle) {
  if (!buf || !len) return VERR_INVAL;
  return locked(ctx, [&](vflash_store* s) {
    // Device failures reach the caller only through *len and the sticky error flags: the slot
    // returns 0 once the lock is held.
    vflash_read(s, io_position(ctx, user), static_cast<uint8_t*>(buf), len);
    return VERR_OK;
  });
}

verr_t flash_write(vhandle, const void* buf, uint32_t* len, vufs_opctx* ctx, void* user, vhandle) {
  // A zero-length write may pass no buffer.
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  return locked(ctx, [&](vflash_store* s) {
    vflash_write(s, io_position(ctx, user), static_cast<const uint8_t*>(buf), len);
    return VERR_OK;
  });
}

verr_t flash_getopt(vhandle, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx) {
  return locked(ctx, [&](vflash_store* s) { return vflash_getopt(s, code, buf, len); });
}

verr_t flash_setopt(vhandle, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx) {
  return locked(ctx, [&](vflash_store* s) { return vflash_setopt(s, code, buf, len); });
}

// The mount argument is taken as the vflash_driver; checking it is left to the store.
verr_t flash_attach(vufs_mount_inst* mi) {
  if (!mi) return VERR_INVAL;
  return vflash_store_attach(static_cast<vflash_store*>(mi->instance), static_cast<vflash_driver*>(mi->arg));
}

verr_t flash_create(void** out, const char*) {
  vflash_store* s = nullptr;
  if (verr_t rc = vflash_store_create(&s); rc != 0) return rc;
  *out = s;
  return 0;
}

verr_t flash_free(void* p) {
  vflash_store_destroy(static_cast<vflash_store*>(p));
  return 0;
}

}  // namespace

verr_t fsflash_register() {
  vufs_ops ops{};
  ops.stat = flash_stat;
  ops.seek = flash_seek;
  ops.truncate = flash_truncate;
  ops.read = flash_read;
  ops.write = flash_write;
  ops.getopt = flash_getopt;
  ops.setopt = flash_setopt;
  ops.attach = flash_attach;
  ops.create = flash_create;
  ops.free = flash_free;
  return vufs_builtin_register("fsflash", ops, nullptr);
}

// Only files whose owner is an fsflash mount qualify; the temporary mount reference drops on
// return, and the lock is handed out only if retaining it succeeds.
vhandle fsflash_store_lock(vhandle file) {
  if (!vufs_is_type(file, "fsflash")) return nullptr;
  bool is_mount = false;
  vobj_ref mount(vufs_file_owner(file, &is_mount));
  if (!mount || !is_mount) return nullptr;
  auto* s = static_cast<vflash_store*>(vufs_mount_instance(mount.get()));
  return s && s->lock && vobj_retain(s->lock) ? s->lock : nullptr;
}
