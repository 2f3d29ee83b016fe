// Path operations: open, stat and remove, and the listing of mount-tree
// nodes that carry no mount.
#include <cstring>

#include "fs/vufs_builtin.h"
#include "fs/vufs_internal.h"
#include "io/viocb.h"

namespace {

bool fail(verr_t code) {
  verr_set(code);
  return false;
}

vhandle fail_none(verr_t code) {
  verr_set(code);
  return nullptr;
}

// How often an open asks the type again when the object it got was removed
// before the file could be bound to it.
constexpr int kOpenTries = 4;

bool path_ok(const char* path) { return path && !std::strpbrk(path, ",;"); }

// Runs the built-in tables that are not complete yet.
verr_t ensure_builtins(bool devices) {
  if (verr_t rc = vufs_builtin_types(); rc != 0) return rc;
  if (devices && !vufs_builtin_devices_running()) return vufs_builtin_devices();
  return 0;
}

// Lists a mount-tree node that carries no mount.
vhandle list_node(const char* path) {
  vhandle listing = vufs_listing_open(VUFS_ATTR_DIR);
  if (!listing) return nullptr;
  if (verr_t rc = vufs_list_mount_node(path, listing); rc != 0) {
    vufs_close(listing);
    return fail_none(rc);
  }
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return fail_none(rc);
  }
  return listing;
}

vhandle open_with_type(const vufs_resolved& r, const vufs_ops& ops, uint32_t mode, uint32_t attrs, void* user,
                       vhandle iocb) {
  vhandle file;
  if (verr_t rc = vufs_file_create(mode, &file); rc != 0) return fail_none(rc);
  vufs_opctx ctx{file, iocb, r.mount, user};
  viocb* io = nullptr;
  if (iocb) {
    io = viocb_fields(iocb);
    const uint64_t arg = reinterpret_cast<uintptr_t>(user);
    const verr_t rc = io ? viocb_arm(iocb, file, VIOCB_KIND_OPEN, &arg) : VERR_INVAL;
    if (rc != 0) {
      vobj_release(file);
      return fail_none(rc);
    }
  }
  vhandle obj = nullptr;
  verr_t rc = ops.open(r.rest, mode, attrs, &obj, &ctx);
  if (io) {
    // The iocb now stands for the new file: completion binds it or drops it.
    if (rc == VERR_PENDING) return fail_none(rc);
    if (rc == 0 || rc == VERR_ISDIR) io->out_buf = obj;
    viocb_complete_imp(iocb, rc, true);
    verr_t result = 0;
    viocb_wait(iocb, 0, &result);
    if (result != 0) return fail_none(result);
    return io->out_buf;
  }
  // An object retired (removed) between the type's lookup and the bind is
  // already out of the type's reach: asking the type again gives what the
  // open would have given after the remove (a new entry, or -27). Bounded:
  // each further try needs yet another remove meeting it.
  for (int tries = 1;; ++tries) {
    if (rc == VERR_ISDIR) {
      vobj_release(file);
      return obj;
    }
    if (rc != 0) {
      vobj_release(file);
      return fail_none(rc);
    }
    const verr_t bind = vufs_file_bind(file, obj, false);
    vobj_release(obj);  // the caller's reference from open
    if (bind == 0) return file;
    if (bind != VERR_GONE || tries == kOpenTries) {
      vobj_release(file);
      return fail_none(bind);
    }
    obj = nullptr;
    rc = ops.open(r.rest, mode, attrs, &obj, &ctx);
  }
}

}  // namespace

vhandle vufs_open(const char* path, uint32_t mode, uint32_t attrs, void* user, vhandle iocb) {
  if (!path_ok(path)) return fail_none(VERR_NAMETOOLONG);
  if (verr_t rc = ensure_builtins(true); rc != 0) return fail_none(rc);
  vufs_resolved r;
  if (verr_t rc = vufs_resolve(path, &r); rc != 0) return fail_none(rc);
  if (!r.mount) {
    if (*r.rest) return fail_none(VERR_NOMOUNT);
    return list_node(path);
  }
  vobj_ref mount(r.mount);
  const vufs_ops* ops = vufs_type_ops(vufs_mount_type(r.mount));
  if (!ops) return fail_none(VERR_GONE);
  if (ops->open) return open_with_type(r, *ops, mode, attrs, user, iocb);
  if (*r.rest) return fail_none(VERR_NOTSUP);
  vhandle file;
  if (verr_t rc = vufs_mount_handle(r.mount, &file); rc != 0) return fail_none(rc);
  return file;
}

namespace {

// The path operations stat and remove: builtin types, resolution, then the
// slot that call picks from the serving type's table.
template <class Call>
bool path_operation(const char* path, Call call) {
  if (!path) return fail(VERR_NAMETOOLONG);
  if (verr_t rc = ensure_builtins(false); rc != 0) return fail(rc);
  vufs_resolved r;
  if (verr_t rc = vufs_resolve(path, &r); rc != 0) return fail(rc);
  if (!r.mount) return fail(VERR_NOMOUNT);
  vobj_ref mount(r.mount);
  const vufs_ops* ops = vufs_type_ops(vufs_mount_type(r.mount));
  if (!ops) return fail(VERR_GONE);
  vufs_opctx ctx{nullptr, nullptr, r.mount, nullptr};
  const verr_t rc = call(*ops, r.rest, &ctx);
  return rc == 0 ? true : fail(rc);
}

}  // namespace

bool vufs_stat(const char* path, vufs_attr* out) {
  return path_operation(path, [out](const vufs_ops& ops, const char* rest, vufs_opctx* ctx) {
    return ops.stat ? ops.stat(rest, out, ctx) : VERR_NOTSUP;
  });
}

bool vufs_remove(const char* path) {
  return path_operation(path, [](const vufs_ops& ops, const char* rest, vufs_opctx* ctx) {
    return ops.remove ? ops.remove(rest, ctx) : VERR_NOTSUP;
  });
}
