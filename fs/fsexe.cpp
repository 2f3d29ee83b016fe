// The executable-entry file system "fsexe" (see fsexe.h). The tree, the life
// of its entries and their locking are those of vufs_entry_tree; this file
// adds the parameter words and the call.
//
// The parameter words are atomics (scans read parameter 0 under the shared
// tree lock while setopt may change it); the arguments of the call in
// progress are stored under the entry's own lock, and the exec function gets
// a copy of the whole block, so concurrent calls never share one.
#include "fs/fsexe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "fs/vufs_entry_tree.h"

namespace {

constexpr uint32_t kEntryFlags = VUFS_ATTR_FILE | VUFS_ATTR_DIR;  // 0x3000000
constexpr uint32_t kRootFlags = kEntryFlags | VUFS_ATTR_MOUNT;    // 0xb000000

struct exe_entry : vufs_entry {
  std::atomic<uintptr_t> param[FSEXE_PARAMS] = {};
  std::mutex call_lock;  // guards call below
  fsexe_params call{};   // the arguments of the call in progress (param unused)
};

// The instance: the tree and the mount argument's copy.
struct exe_instance {
  vhandle tree = nullptr;
  fsexe_arg arg{};
};

void exe_destroy(vhandle h) {
  vufs_entry_unlink(vobj_body<exe_entry>(h));
  vobj_free<exe_entry>(h);
}

exe_entry* entry_of(vhandle h) { return vobj_valid(h, exe_destroy) ? vobj_body<exe_entry>(h) : nullptr; }

vhandle make_entry(vufs_entry** body) {
  vhandle h = vobj_make<exe_entry>(exe_destroy);
  if (h) *body = vobj_body<exe_entry>(h);
  return h;
}

exe_instance* instance_for(vufs_opctx* ctx) {
  return ctx ? static_cast<exe_instance*>(vufs_mount_instance(ctx->mount)) : nullptr;
}

constexpr size_t kNotInPath = ~size_t{0};

// Where rest (the part of the path after the owning entry) begins in the
// caller's full path. The path this type was given is not always a piece of
// the caller's string: a link hands on a copy it has rebuilt from its target
// and the caller's remaining path. The rest is then found as the same tail
// of the caller's path; kNotInPath when it is not one (the entry lies inside
// the link's target, deeper than anything the caller wrote).
size_t rest_offset(const char* full, const char* rest) {
  const size_t full_len = std::strlen(full);
  const size_t rest_len = std::strlen(rest);
  if (rest_len > full_len) return kNotInPath;
  const size_t at = full_len - rest_len;
  if (at > UINT32_MAX || std::memcmp(full + at, rest, rest_len) != 0) return kNotInPath;
  return at;
}

verr_t exe_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  exe_instance* in = instance_for(ctx);
  if (!in || !path || !out) return VERR_INVAL;
  if (mode & VUFS_LIST) {
    const verr_t rc = vufs_entry_list(in->tree, path, *path ? kEntryFlags : kRootFlags, kEntryFlags, out);
    return rc == 0 ? VERR_ISDIR : rc;
  }
  if (mode & VUFS_CREATE) return vufs_entry_open_create(in->tree, path, mode & VUFS_EXCL, ctx->mount, make_entry, out);
  if (!ctx->user) return vufs_entry_find(in->tree, path, out);
  auto* owner = static_cast<fsexe_path_arg*>(ctx->user);
  const char* rest = nullptr;
  auto has_param0 = [](const vufs_entry* b) {
    return static_cast<const exe_entry*>(b)->param[0].load(std::memory_order_acquire) != 0;
  };
  if (verr_t rc = vufs_entry_scan(in->tree, path, has_param0, out, &rest); rc != 0) return rc;
  if (owner->path) {
    const size_t at = rest_offset(owner->path, rest);
    if (at == kNotInPath) {
      vobj_release(*out);
      *out = nullptr;
      return VERR_NOTFOUND;
    }
    owner->offset += static_cast<uint32_t>(at);
  }
  return 0;
}

verr_t exe_call(vhandle obj, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx) {
  exe_entry* e = entry_of(obj);
  const auto* arg = ctx ? static_cast<const fsexe_arg*>(vufs_mount_arg(ctx->mount)) : nullptr;
  if (!e || !arg || !arg->exec) return VERR_INVAL;
  fsexe_params block;
  {
    std::lock_guard g(e->call_lock);
    e->call = fsexe_params{{}, buf, len, cap, code, ctx};
    block = e->call;
  }
  for (uint32_t k = 0; k < FSEXE_PARAMS; ++k) block.param[k] = e->param[k].load(std::memory_order_acquire);
  return arg->exec(&block, code, buf, len, cap, ctx);
}

verr_t exe_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx*) {
  exe_entry* e = entry_of(obj);
  if (!e || !len || !buf) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) {
    const uint32_t k = code & ~VUFS_OPT_NAME;
    if (k >= FSEXE_PARAMS) return VERR_NOTFOUND;
    char name[16];
    const int n = std::snprintf(name, sizeof name, "exec param%u", k);
    *len = std::min<uint32_t>(*len, static_cast<uint32_t>(n));
    std::memcpy(buf, name, *len);
    return 0;
  }
  if (code >= FSEXE_PARAMS) return VERR_NOTFOUND;
  if (*len < sizeof(uint64_t)) return VERR_TOOSMALL;
  const uint64_t v = e->param[code].load(std::memory_order_acquire);
  std::memcpy(buf, &v, sizeof v);
  *len = sizeof v;
  return 0;
}

verr_t exe_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx*) {
  exe_entry* e = entry_of(obj);
  if (!e || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code >= FSEXE_PARAMS) return VERR_NOTFOUND;
  if (*len < sizeof(uint64_t) || !buf) return VERR_INVAL;
  uint64_t v;
  std::memcpy(&v, buf, sizeof v);
  e->param[code].store(static_cast<uintptr_t>(v), std::memory_order_release);
  *len = sizeof v;
  return 0;
}

verr_t exe_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  exe_instance* in = instance_for(ctx);
  if (!in || !path || !out) return VERR_INVAL;
  if (*path && !vufs_entry_exists(in->tree, path)) return VERR_NOTFOUND;
  *out = vufs_attr{*path ? kEntryFlags : kRootFlags, 0, 0, 0, 0};
  return 0;
}

verr_t exe_remove(const char* path, vufs_opctx* ctx) {
  exe_instance* in = instance_for(ctx);
  if (!in || !path) return VERR_INVAL;
  return vufs_entry_remove(in->tree, path);
}

verr_t exe_attach(vufs_mount_inst* mi) {
  if (!mi || !mi->instance || !mi->arg || !static_cast<fsexe_arg*>(mi->arg)->exec) return VERR_INVAL;
  auto* in = static_cast<exe_instance*>(mi->instance);
  in->arg = *static_cast<fsexe_arg*>(mi->arg);
  mi->arg = &in->arg;  // the mount's argument lives as long as the mount
  return 0;
}

verr_t exe_detach(vufs_mount_inst* mi) {
  if (mi && mi->instance) vufs_entry_detach(static_cast<exe_instance*>(mi->instance)->tree);
  return 0;
}

verr_t exe_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  auto* in = new (std::nothrow) exe_instance;
  if (!in) return VERR_NOMEM;
  if (verr_t rc = vufs_entry_tree_create(&in->tree); rc != 0) {
    delete in;
    return rc;
  }
  *instance = in;
  return 0;
}

verr_t exe_free(void* instance) {
  auto* in = static_cast<exe_instance*>(instance);
  if (!in) return 0;
  vufs_entry_tree_release(in->tree);  // entries still alive keep the tree until they go
  delete in;
  return 0;
}

}  // namespace

verr_t fsexe_register() {
  vufs_ops ops{};
  ops.remove = exe_remove;
  ops.stat = exe_stat;
  ops.open = exe_open;
  ops.call = exe_call;
  ops.getopt = exe_getopt;
  ops.setopt = exe_setopt;
  ops.attach = exe_attach;
  ops.detach = exe_detach;
  ops.create = exe_create;
  ops.free = exe_free;
  return vufs_builtin_register("fsexe", ops, nullptr);
}

verr_t fsexe_mount(const char* path, fsexe_fn exec, vhandle* out_mount) {
  if (!path || !exec || !out_mount) return VERR_INVAL;
  vufs_builtin_types();  // "fsexe" is among them; vufs_find answers for the outcome
  vhandle type = vufs_find("fsexe");
  if (!type) return verr_last_failure();
  fsexe_arg arg{exec};
  if (verr_t rc = vufs_mount_at(out_mount, path, type, &arg); rc != 0) {
    vobj_release(type);
    return rc;
  }
  return 0;
}
