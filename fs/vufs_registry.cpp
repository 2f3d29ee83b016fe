// The type registry, the mount tree, mounting and unmounting, and path
// resolution.
//
// Invariants: the registry lock (a vrwlock) is shared for lookups and
// resolution and exclusive for registration, mounting, unmounting and type
// destruction; it is never held while a type's slot runs. A type lives while
// referenced: by its registrant and by each mount. A mount node lives while
// it has mounts or children.
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/vqueue.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "fs/vufs_internal.h"
#include "io/viocb.h"
#include "io/vlog_sites.h"

namespace {

// Capacities of the two iocb queues made by vufs_init, in vhandle-sized entries; only the small
// queue is filled there, with one home iocb per entry.
constexpr uint32_t kGeneralPool = 16384;
constexpr uint32_t kSmallPool = 32;

// Process-wide state: types holds every registered type body, newest first through
// vufs_fstype_body::link; root is the mount tree's root; the two pools are the queues handed out
// by vufs_iocb_pool and vufs_iocb_pool_small.
struct registry {
  vhandle lock = nullptr;  // vrwlock
  vlist types;
  mount_node root;
  vhandle pool = nullptr;
  vhandle pool_small = nullptr;
  registry() { vlist_init(&types); }
};

registry& reg() {
  static registry* r = new registry;  // lives for the process
  return *r;
}

// initialised turns true only after vufs_init fully succeeds; init_spin is a try-lock, so a second
// concurrent initialiser gets VERR_BUSY instead of waiting.
std::atomic<bool> initialised{false};
std::atomic<int> init_spin{0};

void type_destroy(vhandle h);
void mount_destroy(vhandle h);

// Checks h against the destructor each type was made with, so a mount handle gives null here and a
// type handle gives null in mount_body.
vufs_fstype_body* type_body(vhandle h) {
  return vobj_valid(h, type_destroy) ? vobj_body<vufs_fstype_body>(h) : nullptr;
}
vufs_mount_body* mount_body(vhandle h) {
  return vobj_valid(h, mount_destroy) ? vobj_body<vufs_mount_body>(h) : nullptr;
}

// Exclusive or shared hold of the registry lock for a scope.
class reg_lock {
 public:
  explicit reg_lock(bool exclusive) {
    rc_ = exclusive ? vrwlock_write(reg().lock) : vrwlock_read(reg().lock);
  }
  ~reg_lock() {
    if (rc_ == 0) vrwlock_unlock(reg().lock);
  }
  verr_t rc() const { return rc_; }

 private:
  verr_t rc_;
};

void free_instance(const vufs_ops& ops, void* instance) {
  // An instance exists only when the type sets both create and free, the same test vufs_mount_at
  // applies before calling create, so free runs only on what create made.
  if (ops.create && ops.free) ops.free(instance);
}

void type_destroy(vhandle h) {
  vufs_fstype_body* t = vobj_body<vufs_fstype_body>(h);
  {
    reg_lock g(true);
    vlist_unlink(&t->link);
    if (!vlist_empty(&t->mounts)) vlog_type_residual(t->name.c_str());
  }
  // Frees the current table and every table it replaced by following older; only here, because a
  // slot may be running from an older table until the type itself dies.
  for (const vufs_ops_table* p = t->table.load(std::memory_order_acquire); p;) delete std::exchange(p, p->older);
  vobj_free<vufs_fstype_body>(h);
}

// Publishes a copy of ops as t's table; the one it replaces stays readable.
// False without memory. Registry lock held exclusively.
bool publish_table(vufs_fstype_body* t, const vufs_ops& ops) {
  // The new table links the old one as older; a relaxed load suffices under the exclusive lock,
  // and the release store pairs with the acquire load in vufs_type_ops so readers see the copied
  // ops.
  auto* table = new (std::nothrow) vufs_ops_table{ops, t->table.load(std::memory_order_relaxed)};
  if (!table) return false;
  t->table.store(table, std::memory_order_release);
  return true;
}

bool node_may_go(void*, vufs_node* n) { return vlist_empty(&static_cast<mount_node*>(n)->mounts); }
void node_destroy(void*, vufs_node* n) { delete static_cast<mount_node*>(n); }
vufs_node* node_make(void*, std::string_view, verr_t* err) {
  auto* n = new (std::nothrow) mount_node;
  if (!n) *err = VERR_NOMEM;
  return n;
}

void mount_destroy(vhandle h) {
  vufs_mount_body* m = vobj_body<vufs_mount_body>(h);
  vhandle type = m->type;
  // Copied, since vufs_register may publish a new table meanwhile; the same copy drives detach
  // here and free below.
  const vufs_ops ops = *vufs_type_ops(type);
  if (ops.detach) ops.detach(&m->inst);
  {
    reg_lock g(true);
    vlist_unlink(&m->type_link);
    vlist_unlink(&m->node_link);
    m->type = nullptr;
    if (m->node && vlist_empty(&m->node->mounts))
      vufs_tree_prune(m->node, node_may_go, node_destroy, nullptr);
    m->node = nullptr;
  }
  free_instance(ops, m->inst.instance);
  // Outside the lock scope, because dropping the last type reference runs type_destroy, which
  // takes the registry lock itself.
  vobj_release(type);
  vobj_free<vufs_mount_body>(h);
}

struct resolve_ctx {
  vhandle mount = nullptr;
};

// Takes the oldest live mount of the node, if any; stops the walk then.
bool resolve_visit(void* user, vufs_node* n, const char*) {
  auto* rc = static_cast<resolve_ctx*>(user);
  auto* mn = static_cast<mount_node*>(n);
  // Mounts are inserted at the head, so walking from the tail meets the oldest first; a mount
  // whose retain fails is being destroyed and is skipped.
  for (vlist* p = mn->mounts.prev; p != &mn->mounts; p = p->prev) {
    vhandle h = vobj_handle_of(vlist_entry(p, &vufs_mount_body::node_link));
    if (vobj_retain(h)) {
      rc->mount = h;
      return false;
    }
  }
  return true;
}

}  // namespace

verr_t vufs_init() {
  // The second check after the try-lock covers a caller that finished initialising between the
  // first load and the exchange.
  if (initialised.load(std::memory_order_acquire)) return 0;
  int expected = 0;
  if (!init_spin.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return VERR_BUSY;
  verr_t rc = 0;
  registry& r = reg();
  if (!initialised.load(std::memory_order_acquire)) {
    rc = vruntime_init();
    // The lock is made once and kept across failed attempts; on failure the queues are released
    // and nulled so a later call builds them again.
    if (rc == 0 && !r.lock) rc = vrwlock_create(&r.lock);
    if (rc == 0) rc = vqueue_create(kGeneralPool, sizeof(vhandle), &r.pool);
    if (rc == 0) rc = vqueue_create(kSmallPool, sizeof(vhandle), &r.pool_small);
    for (uint32_t i = 0; rc == 0 && i < kSmallPool; ++i) {
      vhandle iocb = viocb_create_home(r.pool_small);
      if (!iocb || vqueue_put(r.pool_small, &iocb) != 0) {
        vobj_release(iocb);
        rc = VERR_NOMEM;
      }
    }
    if (rc != 0) {
      vobj_release(r.pool);
      vobj_release(r.pool_small);
      r.pool = r.pool_small = nullptr;
    } else {
      initialised.store(true, std::memory_order_release);
    }
  }
  // Reset on every path, success or failure, so the next caller can try.
  init_spin.store(0, std::memory_order_release);
  return rc;
}

vhandle vufs_iocb_pool() { return initialised.load(std::memory_order_acquire) ? reg().pool : nullptr; }
vhandle vufs_iocb_pool_small() { return initialised.load(std::memory_order_acquire) ? reg().pool_small : nullptr; }

vhandle vufs_register(const char* name, const vufs_ops* ops) {
  if (!name || !*name || !ops) {
    verr_set(VERR_INVAL);
    return nullptr;
  }
  if (verr_t rc = vufs_init(); rc != 0) {
    verr_set(rc);
    return nullptr;
  }
  registry& r = reg();
  reg_lock g(true);
  // Re-registering a name returns another reference to the existing type with a new ops table; a
  // type whose retain fails is dying and is passed over, so a fresh one is made.
  for (vlist* p = r.types.next; p != &r.types; p = p->next) {
    vufs_fstype_body* t = vlist_entry(p, &vufs_fstype_body::link);
    vhandle h = vobj_handle_of(t);
    if (vufs_name_equal(t->name, name) && vobj_retain(h)) {
      // Threads may be calling the old table's slots right now: it is
      // replaced, never overwritten.
      if (publish_table(t, *ops)) return h;
      vobj_release(h);
      verr_set(VERR_NOMEM);
      return nullptr;
    }
  }
  vhandle h = vobj_make<vufs_fstype_body>(type_destroy);
  if (!h) return nullptr;
  vufs_fstype_body* t = vobj_body<vufs_fstype_body>(h);
  vlist_init(&t->mounts);
  // vobj_free rather than release: releasing would run type_destroy, which unlinks t->link from
  // the type list it never entered.
  if (!publish_table(t, *ops)) {
    vobj_free<vufs_fstype_body>(h);  // never published
    verr_set(VERR_NOMEM);
    return nullptr;
  }
  t->name = name;
  // Head of the list.
  t->link.next = r.types.next;
  t->link.prev = &r.types;
  r.types.next->prev = &t->link;
  r.types.next = &t->link;
  return h;
}

// Returns a retained handle the caller must release; among equal names the newest live type wins,
// since new types go to the list head.
vhandle vufs_find(const char* name) {
  if (!name || !*name) {
    verr_set(VERR_BADNAME);
    return nullptr;
  }
  if (verr_t rc = vufs_init(); rc != 0) {
    verr_set(rc);
    return nullptr;
  }
  registry& r = reg();
  reg_lock g(false);
  for (vlist* p = r.types.next; p != &r.types; p = p->next) {
    vufs_fstype_body* t = vlist_entry(p, &vufs_fstype_body::link);
    vhandle h = vobj_handle_of(t);
    if (vufs_name_equal(t->name, name) && vobj_retain(h)) return h;
  }
  verr_set(VERR_NOTFOUND);
  return nullptr;
}

const char* vufs_type_name(vhandle type) {
  vufs_fstype_body* t = type_body(type);
  return t ? t->name.c_str() : nullptr;
}

const vufs_ops* vufs_type_ops(vhandle type) {
  vufs_fstype_body* t = type_body(type);
  // The returned ops stay valid while the type lives, since replaced tables are freed only in
  // type_destroy.
  const vufs_ops_table* table = t ? t->table.load(std::memory_order_acquire) : nullptr;
  return table ? &table->ops : nullptr;
}

verr_t vufs_mount_at(vhandle* out, const char* path, vhandle type, void* arg) {
  // Order: create, attach, the mount object, then the tree under the exclusive lock; each failure
  // undoes the earlier steps in reverse, and the slots run before the lock is taken.
  vufs_fstype_body* t = type_body(type);
  if (!out || !t) return VERR_INVAL;
  if (verr_t rc = vufs_init(); rc != 0) return rc;
  const vufs_ops ops = *vufs_type_ops(type);
  vufs_mount_inst inst{nullptr, arg};
  if (ops.create && ops.free)
    if (verr_t rc = ops.create(&inst.instance, path); rc != 0) return rc;
  if (ops.attach)
    if (verr_t rc = ops.attach(&inst); rc != 0) {
      free_instance(ops, inst.instance);
      return rc;
    }
  vhandle h = vobj_make<vufs_mount_body>(mount_destroy);
  if (!h) {
    if (ops.detach) ops.detach(&inst);
    free_instance(ops, inst.instance);
    return VERR_NOMEM;
  }
  vufs_mount_body* m = vobj_body<vufs_mount_body>(h);
  vufs_owner_unreferenced(h);
  vlist_init(&m->node_link);
  vlist_init(&m->type_link);
  verr_t rc;
  {
    reg_lock g(true);
    rc = g.rc();
    if (rc == 0 && !path) rc = VERR_INVAL;
    vufs_walk w;
    w.mode = vufs_walk_mode::create;
    w.make = node_make;
    w.destroy = node_destroy;
    // Create mode makes every missing component through node_make and removes what it made if a
    // later one fails.
    if (rc == 0) rc = vufs_tree_walk(&reg().root, path, &w);
    if (rc == 0) {
      m->inst = inst;
      m->node = static_cast<mount_node*>(w.node);
      m->type = type;
      // Newest first in both lists.
      m->node_link.next = m->node->mounts.next;
      m->node_link.prev = &m->node->mounts;
      m->node->mounts.next->prev = &m->node_link;
      m->node->mounts.next = &m->node_link;
      m->type_link.next = t->mounts.next;
      m->type_link.prev = &t->mounts;
      t->mounts.next->prev = &m->type_link;
      t->mounts.next = &m->type_link;
    }
  }
  if (rc != 0) {
    vobj_free<vufs_mount_body>(h);  // never published
    if (ops.detach) ops.detach(&inst);
    free_instance(ops, inst.instance);
    return rc;
  }
  *out = h;
  return 0;
}

bool vufs_mount_valid(vhandle h) { return mount_body(h) != nullptr; }

void* vufs_mount_instance(vhandle mount) {
  vufs_mount_body* m = mount_body(mount);
  return m ? m->inst.instance : nullptr;
}

vhandle vufs_mount_type(vhandle mount) {
  vufs_mount_body* m = mount_body(mount);
  return m ? m->type : nullptr;
}

// h may be a mount or a file; for a file the arg comes from the mount that vufs_file_mount gives
// for it.
void* vufs_mount_arg(vhandle h) {
  if (vufs_mount_body* m = mount_body(h)) return m->inst.arg;
  vobj_ref mount(vufs_file_mount(h));
  vufs_mount_body* m = mount_body(mount.get());
  return m ? m->inst.arg : nullptr;
}

verr_t vufs_mount_handle(vhandle mount, vhandle* out) {
  if (!mount_body(mount) || !out) return VERR_INVAL;
  vhandle file;
  if (verr_t rc = vufs_file_create(375, &file); rc != 0) return rc;
  // The mount holds one reference for its open files together: the first
  // bind takes it (a mount starts without one), the last close drops it.
  if (verr_t rc = vufs_file_bind(file, mount, true); rc != 0) {
    vobj_release(file);
    return rc;
  }
  *out = file;
  return 0;
}

// Under the shared lock, stops at the first node from the root that has a live mount: with mounts
// on "/a" and "/a/b", path "/a/b/c" gives the "/a" mount and rest "b/c". Otherwise out gets no
// mount and the last node reached.
verr_t vufs_resolve(const char* path, vufs_resolved* out) {
  reg_lock g(false);
  resolve_ctx rc;
  vufs_walk w;
  w.mode = vufs_walk_mode::scan;
  w.visit = resolve_visit;
  w.user = &rc;
  const verr_t err = vufs_tree_walk(&reg().root, path, &w);
  if (err != 0) {
    if (rc.mount) vobj_release(rc.mount);
    return err;
  }
  out->mount = rc.mount;
  out->rest = w.rest;
  while (*out->rest == '/') ++out->rest;
  out->node = rc.mount ? nullptr : static_cast<mount_node*>(w.node);
  return 0;
}

verr_t vufs_list_mount_node(const char* path, vhandle listing) {
  reg_lock g(false);
  vufs_walk w;
  w.mode = vufs_walk_mode::lookup;
  if (verr_t rc = vufs_tree_walk(&reg().root, path, &w); rc != 0) return rc;
  // Lists only the direct children of the node, all as directories, adding the mount flag where a
  // child has mounts; a refusal from vufs_listing_add ends the listing early, yet 0 is still
  // returned.
  for (auto& [name, child] : w.node->children) {
    auto* mn = static_cast<mount_node*>(child);
    vufs_attr a{};
    a.flags = vlist_empty(&mn->mounts) ? VUFS_ATTR_DIR : (VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
    if (vufs_listing_add(listing, child->name.c_str(), a) != 1) break;
  }
  return 0;
}
