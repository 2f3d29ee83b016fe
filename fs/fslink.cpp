// The link file system "fslink" (see fslink.h). The tree, the life of its
// entries and their locking are those of vufs_entry_tree; this file adds the
// target of each link and the redirection.
//
// A link's target is guarded by the tree lock: set under the exclusive lock,
// read under the shared one (resolution, getopt). Resolution copies the
// target out and drops the lock before it opens the target, so a link that
// leads back into "/link/" takes the lock again only as a new reader.
#include "fs/fslink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "fs/vufs_entry_tree.h"

namespace {

constexpr char kTargetName[] = "link target";
constexpr uint32_t kLinkFlags = VUFS_ATTR_FILE | VUFS_ATTR_DIR | VUFS_ATTR_LINK;  // 0x7000000
constexpr uint32_t kRootFlags = kLinkFlags | VUFS_ATTR_MOUNT;                    // 0xf000000
constexpr uint32_t kListedFlags = VUFS_ATTR_FILE | VUFS_ATTR_LINK;                // 0x5000000

struct link_entry : vufs_entry {
  std::string target;  // empty: none; guarded by the tree lock
};

// How many redirections the calling thread is inside of.
thread_local int redirections = 0;

void link_destroy(vhandle h) {
  vufs_entry_unlink(vobj_body<link_entry>(h));
  vobj_free<link_entry>(h);
}

link_entry* link_of(vhandle h) { return vobj_valid(h, link_destroy) ? vobj_body<link_entry>(h) : nullptr; }

vhandle make_link(vufs_entry** body) {
  vhandle h = vobj_make<link_entry>(link_destroy);
  if (h) *body = vobj_body<link_entry>(h);
  return h;
}

vhandle tree_for(vufs_opctx* ctx) { return ctx ? vufs_mount_instance(ctx->mount) : nullptr; }

// The text of a setopt or user argument: s with length n (0: s's string
// length), cut at a zero byte.
std::string target_text(const char* s, uint32_t n) {
  if (!s) return {};
  return std::string(s, n == 0 ? std::strlen(s) : strnlen(s, n));
}

verr_t set_target(vhandle tree, link_entry* l, std::string text) {
  return vufs_entry_locked(tree, true, [&] {
    l->target = std::move(text);
    return verr_t{0};
  });
}

// Opens the target of the first link on path's way; the object comes back
// with -17.
verr_t resolve(vhandle tree, const char* path, uint32_t mode, uint32_t attrs, vhandle* out, vufs_opctx* ctx) {
  vhandle e;
  const char* rest;
  auto has_target = [](const vufs_entry* b) { return !static_cast<const link_entry*>(b)->target.empty(); };
  if (verr_t rc = vufs_entry_scan(tree, path, has_target, &e, &rest); rc != 0) return rc;
  std::string target;
  verr_t rc = vufs_entry_locked(tree, false, [&] {
    target = vobj_body<link_entry>(e)->target;
    return verr_t{0};
  });
  const std::string rest_text = rest;
  vobj_release(e);
  if (rc != 0) return rc;
  if (target.empty()) return VERR_NOTFOUND;  // cleared meanwhile
  char next[FSLINK_PATH_MAX + 1];
  const int n = rest_text.empty() ? std::snprintf(next, sizeof next, "%s", target.c_str())
                                  : std::snprintf(next, sizeof next, "%s/%s", target.c_str(), rest_text.c_str());
  if (n < 0 || n > static_cast<int>(FSLINK_PATH_MAX)) return VERR_NAMETOOLONG;
  if (redirections >= FSLINK_MAX_REDIRECTIONS) return VERR_RANGE;
  ++redirections;
  vhandle obj = vufs_open(next, mode, attrs, ctx->user, nullptr);
  --redirections;
  if (!obj) return verr_code_or_unspecified(verr_get());
  *out = obj;
  return VERR_ISDIR;
}

verr_t link_open(const char* path, uint32_t mode, uint32_t attrs, vhandle* out, vufs_opctx* ctx) {
  vhandle tree = tree_for(ctx);
  if (!tree || !path || !out) return VERR_INVAL;
  if (!(mode & VUFS_NOFOLLOW)) return resolve(tree, path, mode, attrs, out, ctx);
  if (mode & VUFS_LIST) {
    verr_t rc = vufs_entry_list(tree, path, *path ? kLinkFlags : kRootFlags, kListedFlags, out);
    return rc == 0 ? VERR_ISDIR : rc;
  }
  vhandle e;
  verr_t rc = (mode & VUFS_CREATE)
                  ? vufs_entry_open_create(tree, path, mode & VUFS_EXCL, ctx->mount, make_link, &e)
                  : vufs_entry_find(tree, path, &e);
  if (rc != 0) return rc;
  if (ctx->user) set_target(tree, vobj_body<link_entry>(e), target_text(static_cast<const char*>(ctx->user), 0));
  *out = e;
  return 0;
}

verr_t link_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  vhandle tree = tree_for(ctx);
  if (!tree || !path || !out) return VERR_INVAL;
  if (!*path) {
    *out = vufs_attr{kRootFlags, 0, 0, 0, 0};
    return 0;
  }
  if (!vufs_entry_exists(tree, path)) return VERR_NOTFOUND;
  *out = vufs_attr{kLinkFlags, 0, 0, 0, 0};
  return 0;
}

verr_t link_remove(const char* path, vufs_opctx* ctx) {
  vhandle tree = tree_for(ctx);
  if (!tree || !path) return VERR_INVAL;
  return vufs_entry_remove(tree, path);
}

verr_t link_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx*) {
  link_entry* l = link_of(obj);
  if (!l || !len || !buf) return VERR_INVAL;
  if (code == (VUFS_OPT_NAME | FSLINK_OPT_TARGET)) {
    const uint32_t n = std::min<uint32_t>(*len, sizeof kTargetName - 1);
    std::memcpy(buf, kTargetName, n);
    *len = n;
    return 0;
  }
  if (code != FSLINK_OPT_TARGET) return VERR_NOTFOUND;
  if (*len == 0) return VERR_INVAL;
  return vufs_entry_locked(l->tree, false, [&] {
    const uint32_t n = std::min<uint32_t>(*len - 1, static_cast<uint32_t>(l->target.size()));
    std::memcpy(buf, l->target.data(), n);
    static_cast<char*>(buf)[n] = 0;
    *len = n;
    return verr_t{0};
  });
}

verr_t link_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx*) {
  link_entry* l = link_of(obj);
  if (!l || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code != FSLINK_OPT_TARGET) return VERR_NOTFOUND;
  std::string text = target_text(static_cast<const char*>(buf), *len);
  const auto size = static_cast<uint32_t>(text.size());
  if (verr_t rc = set_target(l->tree, l, std::move(text)); rc != 0) return rc;
  *len = size;
  return 0;
}

verr_t link_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  vhandle tree;
  if (verr_t rc = vufs_entry_tree_create(&tree); rc != 0) return rc;
  *instance = tree;
  return 0;
}

verr_t link_free(void* instance) {
  vufs_entry_tree_release(instance);  // links still alive keep it until they go
  return 0;
}

verr_t link_detach(vufs_mount_inst* mi) {
  if (mi) vufs_entry_detach(mi->instance);
  return 0;
}

}  // namespace

verr_t fslink_register() {
  vufs_ops ops{};
  ops.remove = link_remove;
  ops.stat = link_stat;
  ops.open = link_open;
  ops.getopt = link_getopt;
  ops.setopt = link_setopt;
  ops.detach = link_detach;
  ops.create = link_create;
  ops.free = link_free;
  return vufs_builtin_register("fslink", ops, FSLINK_PREFIX);
}
