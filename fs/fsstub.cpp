// The device file system "fsstub": a strict name tree of device nodes per
// mount, each node forwarding file operations to its vufs_devops table.
//
// Objects and references:
// - The instance (made by create) is a vobj holding a vrwlock and the tree
//   root. The mount holds one reference and every device node holds one, so
//   a node that dies after its mount went can still take the instance lock.
// - A device node is a vobj whose body is the tree node itself (stub_device
//   derives from vufs_node). Its header's ctx word records the serving mount
//   (cleared by detach). One reference stands for all its open files; open
//   returns a new node with two references and an existing one with one
//   more. That reference is given up by the file-system core at the last
//   close, or by remove and detach through vufs_owner_retire, never twice.
//   Listings and stat copy what they need (name, table) under the instance
//   lock and hold no reference.
// - When the last reference goes, the node leaves the tree together with
//   every directory it leaves empty (directories are the tree's own plain
//   nodes; the root stays). Until its destroy gets the instance lock a dying
//   node is still in the tree: lookups treat it as absent, and a create of
//   its path takes it out and makes a new node.
//
// Locking: the instance lock is exclusive for create, remove, destroy and
// detach and shared for lookups, listings and stat. It is never held while a
// device operation runs, and no reference is dropped while it is held shared
// (a drop may destroy a node, which takes the lock exclusively). Each node's
// table has a small lock of its own: operations copy the table out and call
// the copy, so a table can be replaced while operations run.
#include "fs/fsstub.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "fs/vufs_tree.h"

namespace {

constexpr char kDevopsName[] = "ctrl block";
constexpr uint32_t kRootFlags = VUFS_ATTR_DIR | VUFS_ATTR_MOUNT;

struct stub_instance {
  vhandle lock = nullptr;  // vrwlock over the tree
  vufs_node root;          // a directory: plain, and the tree is strict
  stub_instance() {
    root.plain = true;
    root.strict = true;
  }
};

struct stub_device : vufs_node {
  vhandle instance = nullptr;  // counted reference
  std::mutex table_lock;       // guards table and has_table
  vufs_devops table{};
  bool has_table = false;
};

void device_destroy(vhandle h);
void instance_destroy(vhandle h);

stub_instance* instance_of(void* h) {
  return vobj_valid(h, instance_destroy) ? vobj_body<stub_instance>(h) : nullptr;
}
stub_device* device_of(vhandle h) { return vobj_valid(h, device_destroy) ? vobj_body<stub_device>(h) : nullptr; }
// A tree node that is not plain is always a device.
stub_device* device_of_node(vufs_node* n) { return static_cast<stub_device*>(n); }
vhandle handle_of(stub_device* d) { return vobj_handle_of(d); }

// Holds the instance lock for a scope, shared or exclusive.
class tree_lock {
 public:
  tree_lock(vhandle l, bool exclusive) : l_(l), rc_(exclusive ? vrwlock_write(l) : vrwlock_read(l)) {}
  ~tree_lock() {
    if (rc_ == 0) vrwlock_unlock(l_);
  }
  tree_lock(const tree_lock&) = delete;
  tree_lock& operator=(const tree_lock&) = delete;
  verr_t rc() const { return rc_; }

 private:
  vhandle l_;
  verr_t rc_;
};

// A copy of the node's table; false when none is set.
bool table_of(stub_device* d, vufs_devops* out) {
  std::lock_guard g(d->table_lock);
  if (!d->has_table) return false;
  *out = d->table;
  return true;
}

// What a listing or stat needs of a node, copied under the instance lock so
// that no reference is held (or dropped) around the device's stat slot.
struct node_snapshot {
  std::string name;        // the node's name, or its path below a listed node
  bool directory = false;
  bool has_table = false;
  vufs_devops table{};
};

// A live node's snapshot; false for a device on its way out. Instance lock
// held.
bool snapshot(vufs_node* n, std::string name, node_snapshot* out) {
  out->name = std::move(name);
  out->directory = n->plain;
  if (n->plain) return true;
  stub_device* d = device_of_node(n);
  if (vobj_header(handle_of(d))->count.load(std::memory_order_acquire) <= 0) return false;
  out->has_table = table_of(d, &out->table);
  return true;
}

// Listing attributes: a directory's, or a device's from its stat slot (all
// zero without one, or when it fails).
vufs_attr listed_attr(const node_snapshot& s, vufs_opctx* ctx) {
  vufs_attr a{};
  if (s.directory)
    a.flags = VUFS_ATTR_DIR;
  else if (s.has_table && s.table.stat && s.table.stat(s.name.c_str(), &a, ctx, s.table.user) != 0)
    a = {};
  return a;
}

// Object nodes leave the tree through their own destroy, never here.
void keep_object(void*, vufs_node*) {}

// Unlinks every node below n: plain ones are freed, devices collected.
// Instance lock held exclusively.
void take_apart(vufs_node* n, std::vector<stub_device*>* devices) {
  for (auto& [name, child] : n->children) {
    child->parent = nullptr;
    if (child->plain) {
      take_apart(child, devices);
      delete child;
    } else {
      devices->push_back(device_of_node(child));
    }
  }
  n->children.clear();
}

void device_destroy(vhandle h) {
  stub_device* d = vobj_body<stub_device>(h);
  if (stub_instance* inst = d->instance ? vobj_body<stub_instance>(d->instance) : nullptr) {
    {
      // Taken again by the holder when remove, create or detach drops the
      // last reference; a node still in the tree leaves it whatever the lock
      // says, since nobody may find it any more.
      tree_lock g(inst->lock, true);
      if (d->parent) vufs_tree_prune(d, nullptr, keep_object, nullptr);
    }
    vobj_release(d->instance);
  }
  vobj_free<stub_device>(h);
}

void instance_destroy(vhandle h) {
  stub_instance* inst = vobj_body<stub_instance>(h);
  std::vector<stub_device*> none;  // every device holds the instance: none left
  take_apart(&inst->root, &none);
  if (inst->lock) vobj_release(inst->lock);
  vobj_free<stub_instance>(h);
}

// ---- creating and finding nodes ------------------------------------------------

struct make_args {
  vhandle instance;
  vhandle mount;
};

vufs_node* make_device(void* user, std::string_view, verr_t* err) {
  auto* args = static_cast<make_args*>(user);
  vhandle h = vobj_make<stub_device>(device_destroy);
  if (!h) {
    *err = VERR_NOMEM;
    return nullptr;
  }
  stub_device* d = vobj_body<stub_device>(h);
  vobj_retain(args->instance);
  d->instance = args->instance;
  vufs_owner_set_mount(h, args->mount);
  return d;
}

// Drops a node made by a walk that is being undone (already out of the tree).
void drop_new_device(void*, vufs_node* n) { vobj_release(handle_of(device_of_node(n))); }

verr_t create_device(vhandle inst_h, stub_instance* inst, const char* path, uint32_t mode, vhandle* out,
                     vufs_opctx* ctx) {
  tree_lock g(inst->lock, true);
  if (g.rc() != 0) return g.rc();
  vufs_walk look;
  if (vufs_tree_walk(&inst->root, path, &look) == 0) {
    if (look.node->plain) return VERR_ACCESS;
    stub_device* d = device_of_node(look.node);
    vhandle h = handle_of(d);
    if (vobj_retain(h)) {
      if (mode & VUFS_EXCL) {
        vobj_release(h);
        return VERR_EXISTS;
      }
      *out = h;
      return 0;
    }
    // Dying after its last close: out of the way (its destroy, waiting for
    // this lock, then finds it out of the tree), and a new node is made.
    vufs_tree_prune(d, nullptr, keep_object, nullptr);
  }
  make_args args{inst_h, ctx->mount};
  vufs_walk w;
  w.mode = vufs_walk_mode::create;
  w.user = &args;
  w.make = make_device;
  w.destroy = drop_new_device;
  if (verr_t rc = vufs_tree_walk(&inst->root, path, &w); rc != 0) return rc;
  if (w.node->plain) {
    // A path ending in '/' names a directory, which only the tree makes.
    vufs_tree_prune(w.node, nullptr, drop_new_device, nullptr);
    return VERR_ACCESS;
  }
  vhandle h = handle_of(device_of_node(w.node));
  vobj_retain(h);  // the caller's; the first stands for the open files
  *out = h;
  return 0;
}

// Lists a directory node into a new RAM file handed back with -17.
verr_t list_directory(const std::vector<node_snapshot>& children, bool root, vhandle* out, vufs_opctx* ctx) {
  vhandle listing = vufs_listing_open(root ? kRootFlags : VUFS_ATTR_DIR);
  if (!listing) return verr_last_failure();
  for (const node_snapshot& c : children) {
    // A record too long is left out; one stored short ends the listing.
    if (vufs_listing_add(listing, c.name.c_str(), listed_attr(c, ctx)) < 0) break;
  }
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

verr_t open_existing(stub_instance* inst, const char* path, vhandle* out, vufs_opctx* ctx) {
  std::vector<node_snapshot> children;
  bool root = false;
  {
    tree_lock g(inst->lock, false);
    if (g.rc() != 0) return g.rc();
    vufs_walk look;
    if (verr_t rc = vufs_tree_walk(&inst->root, path, &look); rc != 0) return rc;
    if (!look.node->plain) {
      vhandle h = handle_of(device_of_node(look.node));
      if (!vobj_retain(h)) return VERR_NOTFOUND;  // dying after its last close
      *out = h;
      return 0;
    }
    root = look.node == &inst->root;
    children.reserve(look.node->children.size());
    for (auto& [name, child] : look.node->children) {
      node_snapshot c;
      if (snapshot(child, name, &c)) children.push_back(std::move(c));
    }
  }
  return list_directory(children, root, out, ctx);
}

// Snapshots of the live devices below n (all levels when recursive), named
// by their path below the listed node. Instance lock held.
void collect_devices(vufs_node* n, const std::string& prefix, bool recursive, std::vector<node_snapshot>* out) {
  for (auto& [name, child] : n->children) {
    if (!child->plain) {
      node_snapshot c;
      if (snapshot(child, prefix + name, &c)) out->push_back(std::move(c));
    } else if (recursive) {
      collect_devices(child, prefix + name + "/", true, out);
    }
  }
}

stub_instance* instance_for(vufs_opctx* ctx) { return ctx ? instance_of(vufs_mount_instance(ctx->mount)) : nullptr; }

// ---- path slots ---------------------------------------------------------------------

verr_t stub_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  stub_instance* inst = instance_for(ctx);
  if (!inst || !out || !path) return VERR_INVAL;
  if (mode & VUFS_CREATE) return create_device(vufs_mount_instance(ctx->mount), inst, path, mode, out, ctx);
  return open_existing(inst, path, out, ctx);
}

verr_t stub_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  stub_instance* inst = instance_for(ctx);
  if (!inst || !out || !path) return VERR_INVAL;
  node_snapshot s;
  {
    tree_lock g(inst->lock, false);
    if (g.rc() != 0) return g.rc();
    vufs_walk look;
    if (verr_t rc = vufs_tree_walk(&inst->root, path, &look); rc != 0) return rc;
    if (!snapshot(look.node, look.node->name, &s)) return VERR_GONE;
  }
  if (s.directory) {
    *out = vufs_attr{VUFS_ATTR_DIR, 0, 0, 0, 0};
    return 0;
  }
  if (!s.has_table) return VERR_NOHANDLER;
  if (!s.table.stat) return VERR_NOTSUP;
  return s.table.stat(s.name.c_str(), out, ctx, s.table.user);
}

verr_t stub_remove(const char* path, vufs_opctx* ctx) {
  stub_instance* inst = instance_for(ctx);
  if (!inst || !path) return VERR_INVAL;
  tree_lock g(inst->lock, true);
  if (g.rc() != 0) return g.rc();
  vufs_walk look;
  if (verr_t rc = vufs_tree_walk(&inst->root, path, &look); rc != 0) return rc;
  if (look.node->plain) return VERR_ACCESS;
  stub_device* d = device_of_node(look.node);
  vhandle h = handle_of(d);
  if (!vobj_retain(h)) return VERR_NOTFOUND;  // dying after its last close
  // Out of the tree at once, so that no open finds it any more; its files
  // are unbound and the reference standing for them goes (unless their
  // last close gave it up already).
  vufs_tree_prune(d, nullptr, keep_object, nullptr);
  vufs_owner_retire(h);
  vobj_release(h);  // ours; normally destroys the node here
  return 0;
}

// The callback gets each device's path below the listed directory, its
// attributes (from its stat slot, else zero) and the ctx.
verr_t stub_list(const char* path, vufs_list_fn cb, void* cb_user, bool recursive, vufs_opctx* ctx) {
  stub_instance* inst = instance_for(ctx);
  if (!inst || !path || !cb) return VERR_INVAL;
  std::vector<node_snapshot> devices;
  {
    tree_lock g(inst->lock, false);
    if (g.rc() != 0) return g.rc();
    vufs_walk look;
    if (verr_t rc = vufs_tree_walk(&inst->root, path, &look); rc != 0) return rc;
    collect_devices(look.node, "", recursive, &devices);
  }
  for (const node_snapshot& d : devices) {
    const vufs_attr a = listed_attr(d, ctx);
    if (!cb(cb_user, d.name.c_str(), &a, ctx)) break;
  }
  return 0;
}

// ---- forwarded operations -------------------------------------------------------------

// Calls fn with a copy of obj's table: -57 for a handle that is not a live
// device, -43 when no table is set.
template <class F>
verr_t forward(vhandle obj, F&& fn) {
  stub_device* d = device_of(obj);
  if (!d) return VERR_INVAL;
  vufs_devops t;
  if (!table_of(d, &t)) return VERR_NOHANDLER;
  return fn(t);
}

verr_t stub_wait(vhandle obj, int match, uint32_t timeout, uint32_t* bits, vufs_opctx* ctx) {
  return forward(obj, [&](const vufs_devops& t) {
    return t.wait ? t.wait(obj, match, timeout, bits, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_call(vhandle obj, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx) {
  return forward(obj, [&](const vufs_devops& t) {
    return t.call ? t.call(obj, code, buf, len, cap, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_seek(vhandle obj, int64_t* pos, vufs_opctx* ctx) {
  return forward(obj, [&](const vufs_devops& t) { return t.seek ? t.seek(obj, pos, ctx, t.user) : VERR_NOTSUP; });
}

verr_t stub_truncate(vhandle obj, int64_t* size, vufs_opctx* ctx) {
  return forward(obj, [&](const vufs_devops& t) {
    return t.truncate ? t.truncate(obj, size, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  return forward(obj, [&](const vufs_devops& t) {
    return t.read ? t.read(obj, buf, len, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  return forward(obj, [&](const vufs_devops& t) {
    return t.write ? t.write(obj, buf, len, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx) {
  stub_device* d = device_of(obj);
  if (!d || !buf || !len) return VERR_INVAL;
  if (code == VSTUB_OPT_DEVOPS) {
    if (*len < VSTUB_DEVOPS_SIZE) return VERR_TOOSMALL;
    vufs_devops t;
    if (!table_of(d, &t)) return VERR_NOHANDLER;
    std::memcpy(buf, &t, VSTUB_DEVOPS_SIZE);
    *len = VSTUB_DEVOPS_SIZE;
    return 0;
  }
  if (code == (VUFS_OPT_NAME | VSTUB_OPT_DEVOPS)) {
    const uint32_t n = std::min<uint32_t>(*len, sizeof kDevopsName - 1);
    std::memcpy(buf, kDevopsName, n);
    *len = n;
    return 0;
  }
  return forward(obj, [&](const vufs_devops& t) {
    return t.getopt ? t.getopt(obj, code, buf, len, ctx, t.user) : VERR_NOTSUP;
  });
}

verr_t stub_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx) {
  stub_device* d = device_of(obj);
  if (!d || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code == VSTUB_OPT_DEVOPS) {
    if (*len < VSTUB_DEVOPS_SIZE || !buf) return VERR_INVAL;
    vufs_devops t;
    std::memcpy(&t, buf, VSTUB_DEVOPS_SIZE);
    {
      std::lock_guard g(d->table_lock);
      d->table = t;
      d->has_table = true;
    }
    *len = VSTUB_DEVOPS_SIZE;
    return 0;
  }
  return forward(obj, [&](const vufs_devops& t) {
    return t.setopt ? t.setopt(obj, code, buf, len, ctx, t.user) : VERR_NOTSUP;
  });
}

// A device without a table or without close has nothing to do at close: the
// close succeeds.
verr_t stub_close(vhandle obj, vufs_opctx* ctx) {
  stub_device* d = device_of(obj);
  if (!d) return VERR_INVAL;
  vufs_devops t;
  if (!table_of(d, &t) || !t.close) return 0;
  return t.close(obj, ctx, t.user);
}

// ---- instance slots --------------------------------------------------------------------

verr_t stub_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  vhandle h = vobj_make<stub_instance>(instance_destroy);
  if (!h) return VERR_NOMEM;
  if (verr_t rc = vrwlock_create(&vobj_body<stub_instance>(h)->lock); rc != 0) {
    vobj_release(h);
    return rc;
  }
  *instance = h;
  return 0;
}

verr_t stub_free(void* instance) {
  vobj_release(instance);  // nodes still alive keep it until they go
  return 0;
}

// Every node leaves the tree; each device loses its mount, its files and the
// reference standing for them. A device already dying on another thread
// (count 0, waiting for this lock) finishes on its own once it finds itself
// out of the tree.
verr_t stub_detach(vufs_mount_inst* mi) {
  stub_instance* inst = instance_of(mi ? mi->instance : nullptr);
  if (!inst) return 0;
  tree_lock g(inst->lock, true);
  std::vector<stub_device*> devices;
  take_apart(&inst->root, &devices);
  for (stub_device* d : devices) {
    vhandle h = handle_of(d);
    if (!vobj_retain(h)) continue;
    vufs_owner_retire(h);
    vobj_release(h);  // ours
  }
  return 0;
}

}  // namespace

verr_t vstub_set_devops(vhandle file, const vufs_devops& ops) {
  uint32_t len = VSTUB_DEVOPS_SIZE;
  if (!vufs_setopt(file, VSTUB_OPT_DEVOPS, &ops, &len)) return verr_last_failure();
  return len == VSTUB_DEVOPS_SIZE ? 0 : VERR_UNSPECIFIED;
}

verr_t fsstub_register() {
  vufs_ops ops{};
  ops.remove = stub_remove;
  ops.list = stub_list;
  ops.stat = stub_stat;
  ops.open = stub_open;
  ops.wait = stub_wait;
  ops.call = stub_call;
  ops.seek = stub_seek;
  ops.truncate = stub_truncate;
  ops.read = stub_read;
  ops.write = stub_write;
  ops.getopt = stub_getopt;
  ops.setopt = stub_setopt;
  ops.close = stub_close;
  ops.detach = stub_detach;
  ops.create = stub_create;
  ops.free = stub_free;
  return vufs_builtin_register("fsstub", ops, VSTUB_PREFIX);
}
