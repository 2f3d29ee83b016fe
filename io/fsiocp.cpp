// The completion-port file system "fsiocp" (contract in io/fsiocp.h).
//
// Ownership: an instance's port list holds one reference to each port; for a
// named port that reference stands for its open files as well (keep says so),
// for an anonymous one it is the open files' reference, which the core drops
// with the last file. Each queued iocb carries one reference of the queue's.
// A port's vobj ctx word records the mount that serves it (cleared when that
// mount goes away); its instance pointer says whether it is still listed.
//
// Locking: one process-wide vmutex guards every instance's list and every
// port's instance pointer, so a dying port can unlink itself while its mount
// is being detached. Nothing is released while it is held.
//
// A queued iocb whose completion port is a file of the same port holds that
// file, and through it the port, which holds the iocb: closing the file would
// leave both alive for ever. So a close that leaves the file to such iocbs
// alone takes the file away from them (see iocp_close): the file then dies,
// and with the last file the port, which completes and drops what it held.
#include "io/fsiocp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/vsync.h"
#include "core/vwaitq.h"
#include "core/vthread.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "io/viocb.h"
#include "io/vworker.h"

namespace {

struct iocp_instance {
  vlist ports;  // viocp::link, in creation order
};

struct viocp {
  vlist link;                        // in the instance's list while listed
  iocp_instance* inst = nullptr;     // the listing instance, or none
  vobj_weakref worker;               // bound vworker
  vhandle queue = nullptr;           // vwaitq of iocb member links
  std::atomic<uint32_t> read_timeout{VTIMEOUT_INFINITE};
  std::atomic<uint32_t> capacity{VWAITQ_UNBOUNDED};  // as last set on the queue
  std::string name;                  // empty for an anonymous port
};

vmutex_static iocp_mutex;

// Holds the process-wide port lock for a scope.
class iocp_lock : public vmutex_hold {
 public:
  iocp_lock() : vmutex_hold(iocp_mutex.get()) {}
};

void port_destroy(vhandle h);

viocp* port_of(vhandle h) { return vobj_valid(h, port_destroy) ? vobj_body<viocp>(h) : nullptr; }

iocp_instance* instance_of(vufs_opctx* ctx) {
  return ctx ? static_cast<iocp_instance*>(vufs_mount_instance(ctx->mount)) : nullptr;
}

bool anonymous(std::string_view name) { return name.empty() || name.front() == '.'; }

// Takes p off its instance's list. Caller holds iocp_lock.
void unlist(viocp* p) {
  if (!p->inst) return;
  vlist_unlink(&p->link);
  p->inst = nullptr;
}

// The live named port called name with a new reference, or none. Caller holds
// iocp_lock.
vhandle find_named(iocp_instance* inst, std::string_view name) {
  for (vlist* n = inst->ports.next; n != &inst->ports; n = n->next) {
    viocp* p = vlist_entry(n, &viocp::link);
    if (!p->name.empty() && vufs_name_equal(p->name, name)) {
      vhandle h = vobj_handle_of(p);
      if (vobj_retain(h)) return h;  // a dying port counts as absent
    }
  }
  return nullptr;
}

// Hands each iocb of list its completion with code and drops the reference
// the list held.
void complete_all(vlist* list, verr_t code) {
  while (!vlist_empty(list)) {
    vlist* n = list->next;
    vlist_unlink(n);
    vhandle iocb = vwaitq_node_handle(n);
    viocb_complete_imp(iocb, code, false);
    vobj_release(iocb);
  }
}

void port_destroy(vhandle h) {
  viocp* p = vobj_body<viocp>(h);
  {
    iocp_lock g;
    unlist(p);
  }
  if (p->queue) {
    vwaitq_set_flag(p->queue, 1, VWAITQ_FLAG_CLOSED);
    vlist left;
    vlist_init(&left);
    if (vwaitq_drain(p->queue, &left, 0, false) == 0) complete_all(&left, VERR_GONE);
  }
  vobj_weakref_set(&p->worker, nullptr);
  vobj_release(p->queue);
  vobj_free<viocp>(h);
}

// A new port with one reference (the list's), listed in inst. Caller holds
// iocp_lock. 0, -19 or the queue's code.
verr_t make_port(iocp_instance* inst, std::string_view name, vhandle mount, vhandle* out) {
  vhandle h = vobj_make<viocp>(port_destroy);
  if (!h) return VERR_NOMEM;
  viocp* p = vobj_body<viocp>(h);
  vlist_init(&p->link);
  vobj_weakref_init(&p->worker);
  if (!anonymous(name)) p->name.assign(name);
  if (verr_t rc = vwaitq_create(&p->queue); rc != 0) {
    vobj_free<viocp>(h);  // never published; its destroy would take the lock held here
    return rc;
  }
  vufs_owner_set_mount(h, mount);
  vlist_push_back(&inst->ports, &p->link);
  p->inst = inst;
  *out = h;
  return 0;
}

// The listing of inst's ports as a rewound RAM file.
verr_t list_ports(iocp_instance* inst, vhandle* out) {
  std::vector<std::string> names;
  {
    iocp_lock g;
    for (vlist* n = inst->ports.next; n != &inst->ports; n = n->next) {
      viocp* p = vlist_entry(n, &viocp::link);
      names.push_back(p->name.empty() ? "." : p->name);
    }
  }
  vhandle listing = vufs_listing_open(VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
  if (!listing) return verr_last_failure();
  const vufs_attr none{};
  for (const std::string& name : names)
    if (vufs_listing_add(listing, name.c_str(), none) != 1) break;
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// Wakes the worker bound to p after a put. Leaves -29 (no main thread) or -57
// (not a worker) in the error slot when it cannot.
void wake_worker(viocp* p) {
  vobj_ref w(vobj_weakref_get(&p->worker));
  if (!w) return;
  if (!vworker_valid(w.get())) {
    verr_set(VERR_INVAL);
    return;
  }
  vobj_ref t(vworker_thread(w.get()));
  if (!t) {
    verr_set(VERR_SHUTDOWN);
    return;
  }
  vthread_wake(t.get());
}

// ---- slots ----------------------------------------------------------------

verr_t iocp_remove(const char* path, vufs_opctx* ctx) {
  if (anonymous(path)) return VERR_NOTSUP;
  iocp_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  vhandle h;
  {
    iocp_lock g;
    h = find_named(inst, path);
    if (h) unlist(vobj_body<viocp>(h));
  }
  if (h) {
    vobj_release(h);  // the one find_named took
    vobj_release(h);  // the list's
  }
  return 0;
}

verr_t iocp_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  if (!out) return VERR_INVAL;
  if (*path == '\0') {
    *out = vufs_attr{VUFS_ATTR_DIR | VUFS_ATTR_MOUNT, 0, 0, 0, 0};
    return 0;
  }
  if (*path == '.') return VERR_NOTSUP;
  iocp_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  vhandle h;
  {
    iocp_lock g;
    h = find_named(inst, path);
  }
  if (!h) return VERR_NOTFOUND;
  vobj_release(h);
  *out = vufs_attr{VUFS_ATTR_FILE, 0, 0, 0, 0};
  return 0;
}

verr_t iocp_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  if (!out) return VERR_INVAL;
  if (std::strchr(path, '/')) return VERR_BADNAME;
  iocp_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  if (*path == '\0') return list_ports(inst, out);
  vhandle h = nullptr;
  {
    iocp_lock g;
    if (!anonymous(path)) h = find_named(inst, path);
    if (!h) {
      if (!(mode & VUFS_CREATE)) return VERR_NOTFOUND;
      if (verr_t rc = make_port(inst, path, ctx->mount, &h); rc != 0) return rc;
      vobj_retain(h);  // the caller's, beside the list's
      *out = h;
      return 0;
    }
  }
  if (mode & VUFS_EXCL) {
    vobj_release(h);
    return VERR_EXISTS;
  }
  *out = h;
  return 0;
}

verr_t iocp_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void* user, vhandle iocb) {
  viocp* p = port_of(obj);
  if (!p || !buf || !len) return VERR_INVAL;
  const uint32_t timeout = user ? *static_cast<const uint32_t*>(user) : p->read_timeout.load();
  verr_t rc;
  if (*len >= 16) {
    rc = vwaitq_drain(p->queue, static_cast<vlist*>(buf), timeout, true);
    if (rc == 0) *len = 16;
  } else if (*len >= 8) {
    vhandle h = nullptr;
    rc = vwaitq_get(p->queue, &h, timeout, false, false);
    if (rc == 0) {
      std::memcpy(buf, &h, sizeof h);
      *len = 8;
    }
  } else {
    return VERR_INVAL;
  }
  // With an iocb, -1 would read as "completes later"; an empty port is an
  // ended wait there.
  if (rc == VERR_PENDING && (iocb || (ctx && ctx->iocb))) rc = VERR_TIMEOUT;
  return rc;
}

verr_t iocp_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx*, void* user, vhandle) {
  viocp* p = port_of(obj);
  if (!p || !len || *len < 8 || !buf) return VERR_INVAL;
  const bool bounded = (user ? *static_cast<const uint8_t*>(user) : VIOCP_PUT_BOUNDED) != VIOCP_PUT_UNBOUNDED;
  if (*len < 16) {
    vhandle h;
    std::memcpy(&h, buf, sizeof h);
    if (!viocb_valid(h) || !vobj_retain(h)) return VERR_INVAL;
    if (verr_t rc = vwaitq_put(p->queue, h, nullptr, bounded); rc != 0) {
      vobj_release(h);
      return rc;
    }
    *len = 8;
  } else {
    // The caller's list: its iocbs move over with a reference of their own.
    auto* from = static_cast<vlist*>(const_cast<void*>(buf));
    vlist mine;
    vlist_init(&mine);
    for (vlist* n = from->next; n != from;) {
      vlist* next = n->next;
      vhandle h = vwaitq_node_handle(n);
      if (viocb_valid(h) && vobj_retain(h)) {
        vlist_unlink(n);
        vlist_push_back(&mine, n);
      }
      n = next;
    }
    if (verr_t rc = vwaitq_put_list(p->queue, &mine, bounded); rc != 0) {
      std::vector<vhandle> moved;
      for (vlist* n = mine.next; n != &mine; n = n->next) moved.push_back(vwaitq_node_handle(n));
      vlist_splice_back(from, &mine);
      for (vhandle h : moved) vobj_release(h);
      return rc;
    }
    *len = 16;
  }
  wake_worker(p);
  return 0;
}

const char* const option_names[] = {"worker ref", "read timeout", "pending number"};

verr_t iocp_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx*) {
  viocp* p = port_of(obj);
  if (!p || !buf || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) {
    const uint32_t index = code & ~VUFS_OPT_NAME;
    if (index >= std::size(option_names)) return VERR_NOTFOUND;
    const uint32_t n = std::min<uint32_t>(*len, std::strlen(option_names[index]));
    std::memcpy(buf, option_names[index], n);
    *len = n;
    return 0;
  }
  uint8_t flag = 0;
  uint32_t word = 0;
  switch (code) {
    case VIOCP_OPT_WORKER: {
      if (*len < 8) return VERR_TOOSMALL;
      vhandle w = vobj_weakref_get(&p->worker);
      std::memcpy(buf, &w, sizeof w);
      *len = 8;
      return 0;
    }
    case VIOCP_OPT_READ_TIMEOUT: word = p->read_timeout.load(); break;
    case VIOCP_OPT_PAUSED:
    case VIOCP_OPT_CLOSED: {
      const int which = code == VIOCP_OPT_PAUSED ? VWAITQ_FLAG_PAUSED : VWAITQ_FLAG_CLOSED;
      if (verr_t rc = vwaitq_get_flag(p->queue, &flag, which); rc != 0) return rc;
      *static_cast<uint8_t*>(buf) = flag;
      *len = 1;
      return 0;
    }
    case VIOCP_OPT_PENDING:
      if (*len < 4) return VERR_TOOSMALL;
      if (verr_t rc = vwaitq_count(p->queue, &word); rc != 0) return rc;
      break;
    case VIOCP_OPT_CAPACITY: word = p->capacity.load(); break;
    default: return VERR_NOTFOUND;
  }
  if (*len < 4) return VERR_TOOSMALL;
  std::memcpy(buf, &word, 4);
  *len = 4;
  return 0;
}

verr_t iocp_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx*) {
  viocp* p = port_of(obj);
  if (!p || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  auto need = [&](uint32_t n) { return buf != nullptr && *len >= n; };
  uint32_t word = 0;
  switch (code) {
    case VIOCP_OPT_WORKER: {
      if (!need(8)) return VERR_INVAL;
      vhandle w;
      std::memcpy(&w, buf, sizeof w);
      if (!vworker_valid(w)) return VERR_INVAL;
      vobj_weakref_set(&p->worker, w);
      *len = 8;
      return 0;
    }
    case VIOCP_OPT_READ_TIMEOUT:
      if (!need(4)) return VERR_INVAL;
      std::memcpy(&word, buf, 4);
      p->read_timeout.store(word);
      *len = 4;
      return 0;
    case VIOCP_OPT_PAUSED:
    case VIOCP_OPT_CLOSED: {
      if (!need(1)) return VERR_INVAL;
      const int which = code == VIOCP_OPT_PAUSED ? VWAITQ_FLAG_PAUSED : VWAITQ_FLAG_CLOSED;
      if (verr_t rc = vwaitq_set_flag(p->queue, *static_cast<const uint8_t*>(buf), which); rc != 0) return rc;
      *len = 1;
      return 0;
    }
    case VIOCP_OPT_PENDING: return VERR_NOTSUP;
    case VIOCP_OPT_CAPACITY:
      if (!need(4)) return VERR_INVAL;
      std::memcpy(&word, buf, 4);
      if (verr_t rc = vwaitq_set_capacity(p->queue, word); rc != 0) return rc;
      p->capacity.store(word);
      *len = 4;
      return 0;
    default: return VERR_NOTFOUND;
  }
}

// The queued iocbs whose completion port is one file.
struct port_users {
  vhandle file;
  std::vector<vhandle> iocbs;
};

// Closing a port file that, beside the closing caller's references, only
// iocbs queued on the same port still hold: they lose the file (the caller
// drops their references after the queue's lock), so that it can die.
verr_t iocp_close(vhandle obj, vufs_opctx* ctx) {
  viocp* p = port_of(obj);
  if (!p || !ctx || !ctx->file) return 0;
  port_users users{ctx->file, {}};
  vwaitq_visit(
      p->queue,
      [](vhandle iocb, void* c) {
        auto* u = static_cast<port_users*>(c);
        if (viocb_port(iocb) == u->file) u->iocbs.push_back(iocb);
      },
      &users);
  // Beside the iocbs, the file is held by the closing caller and by the close
  // operation itself for its length.
  constexpr int64_t kCloseHolds = 2;
  const int64_t others = vobj_header(users.file)->count.load(std::memory_order_acquire) - kCloseHolds;
  if (users.iocbs.empty() || others != static_cast<int64_t>(users.iocbs.size())) return 0;
  // Only iocbs still queued (held by the queue, so alive) lose the file; one
  // taken out meanwhile keeps it.
  vwaitq_visit(
      p->queue,
      [](vhandle iocb, void* c) {
        auto* u = static_cast<port_users*>(c);
        if (std::find(u->iocbs.begin(), u->iocbs.end(), iocb) == u->iocbs.end()) return;
        if (!viocb_drop_port(iocb, u->file)) std::erase(u->iocbs, iocb);
      },
      &users);
  for (size_t i = 0; i < users.iocbs.size(); ++i) vobj_release(users.file);
  return 0;
}

// A named port outlives its files (until removed); an anonymous one does not.
verr_t iocp_keep(vhandle obj) {
  viocp* p = port_of(obj);
  return p && !p->name.empty() ? VERR_ACCESS : 0;
}

// The mount goes away: named ports lose the list's reference; every port is
// unlisted and forgets the mount. Anonymous ports live on with their files.
verr_t iocp_detach(vufs_mount_inst* mi) {
  auto* inst = mi ? static_cast<iocp_instance*>(mi->instance) : nullptr;
  if (!inst) return 0;
  std::vector<vhandle> drop;
  {
    iocp_lock g;
    while (!vlist_empty(&inst->ports)) {
      viocp* p = vlist_entry(inst->ports.next, &viocp::link);
      vhandle h = vobj_handle_of(p);
      unlist(p);
      vufs_owner_forget_mount(h);
      if (!p->name.empty() && vobj_retain(h)) drop.push_back(h);
    }
  }
  for (vhandle h : drop) {
    vobj_release(h);
    vobj_release(h);
  }
  return 0;
}

verr_t iocp_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  auto* inst = new (std::nothrow) iocp_instance;
  if (!inst) return VERR_NOMEM;
  vlist_init(&inst->ports);
  *instance = inst;
  return 0;
}

verr_t iocp_free(void* instance) {
  auto* inst = static_cast<iocp_instance*>(instance);
  if (!inst) return 0;
  {
    iocp_lock g;
    while (!vlist_empty(&inst->ports)) unlist(vlist_entry(inst->ports.next, &viocp::link));
  }
  delete inst;
  return 0;
}

}  // namespace

verr_t fsiocp_register() {
  vufs_ops ops{};
  ops.remove = iocp_remove;
  ops.stat = iocp_stat;
  ops.open = iocp_open;
  ops.read = iocp_read;
  ops.write = iocp_write;
  ops.getopt = iocp_getopt;
  ops.setopt = iocp_setopt;
  ops.close = iocp_close;
  ops.keep = iocp_keep;
  ops.detach = iocp_detach;
  ops.create = iocp_create;
  ops.free = iocp_free;
  return vufs_builtin_register("fsiocp", ops, VIOCP_PREFIX);
}
