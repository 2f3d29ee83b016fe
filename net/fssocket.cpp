// The socket file system "fssocket": sockets, their queues and names, the
// listing, read, write and wait (contract in net/vsock.h; options in
// net/fssocket_options.cpp).
//
// Ownership: an instance's socket list holds one reference to each socket;
// for a named socket it also stands for its open files (keep says so), for
// an anonymous one it is the open files' reference, which the core drops
// with the last file. Each queued iocb carries one reference of the queue's.
// A socket's vobj ctx word records the mount that made it; its inst pointer
// says whether it is still listed.
//
// Locking: one process-wide lock guards every instance's list and every
// socket's inst pointer, so a dying socket can unlink itself while its mount
// is being detached. Nothing is released and no hook is called while it is
// held.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "io/viocb.h"
#include "net/fssocket_internal.h"

namespace {

struct sock_instance {
  vlist socks;  // vsock::link, in creation order
};

vmutex_static list_mutex;

class list_lock : public vmutex_hold {
 public:
  list_lock() : vmutex_hold(list_mutex.get()) {}
};

void sock_destroy(vhandle h);

sock_instance* instance_of(vufs_opctx* ctx) {
  return ctx ? static_cast<sock_instance*>(vufs_mount_instance(ctx->mount)) : nullptr;
}

bool anonymous(std::string_view name) { return name.empty() || name.front() == '.'; }

void unlist(vsock* s) {
  if (!s->inst) return;
  vlist_unlink(&s->link);
  s->inst = nullptr;
}

// The live named socket called name with a new reference, or none. Caller
// holds list_lock.
vhandle find_named(sock_instance* inst, std::string_view name) {
  for (vlist* n = inst->socks.next; n != &inst->socks; n = n->next) {
    vsock* s = vlist_entry(n, &vsock::link);
    if (!s->name.empty() && vufs_name_equal(s->name, name)) {
      vhandle h = vobj_handle_of(s);
      if (vobj_retain(h)) return h;
    }
  }
  return nullptr;
}

// Every listed socket that is still alive, with a new reference each.
std::vector<vhandle> listed(sock_instance* inst) {
  std::vector<vhandle> out;
  list_lock g;
  for (vlist* n = inst->socks.next; n != &inst->socks; n = n->next) {
    vhandle h = vobj_handle_of(vlist_entry(n, &vsock::link));
    if (vobj_retain(h)) out.push_back(h);
  }
  return out;
}

void sock_destroy(vhandle h) {
  vsock* s = vobj_body<vsock>(h);
  bool was_listed;
  {
    list_lock g;
    was_listed = s->inst != nullptr;
    unlist(s);
  }
  // The driver frees its context now; a socket it serves is closed even when
  // it was unlisted earlier, so that no context outlives its socket.
  if ((was_listed || s->context.load()) && s->driver && s->driver->close)
    s->driver->close(s, s->driver, VSOCK_CLOSE_FINAL, 0);
  for (vhandle q : {s->read_q, s->write_q}) {
    if (!q) continue;
    vsock_fail_queue(q, VERR_GONE, true);
    vobj_release(q);
  }
  vobj_free<vsock>(h);
}

// A new socket with one reference (the list's), listed in inst. 0, -19 or
// the queue's code.
verr_t make_socket(sock_instance* inst, std::string_view name, uint32_t attrs, vufs_opctx* ctx, vhandle* out) {
  vhandle h = vobj_make<vsock>(sock_destroy);
  if (!h) return VERR_NOMEM;
  vsock* s = vobj_body<vsock>(h);
  vlist_init(&s->link);
  if (!anonymous(name)) s->name.assign(name);
  s->owner = ctx->file;
  s->driver = static_cast<const vsock_driver*>(vufs_mount_arg(ctx->mount));
  s->state = attrs | VUFS_ATTR_FILE;
  verr_t rc = vwaitq_create(&s->read_q);
  if (rc == 0) rc = vwaitq_set_capacity(s->read_q, VSOCK_QUEUE_CAPACITY);
  if (rc == 0) rc = vwaitq_set_state(s->read_q, s->state);
  if (rc == 0 && !(attrs & VSOCK_RECV_ONLY)) {
    rc = vwaitq_create(&s->write_q);
    if (rc == 0) rc = vwaitq_set_capacity(s->write_q, VSOCK_QUEUE_CAPACITY);
  }
  if (rc != 0) {
    vobj_release(s->read_q);
    vobj_release(s->write_q);
    vobj_free<vsock>(h);  // never published
    return rc;
  }
  vufs_owner_set_mount(h, ctx->mount);
  {
    list_lock g;
    vlist_push_back(&inst->socks, &s->link);
    s->inst = inst;
  }
  *out = h;
  return 0;
}

verr_t list_sockets(sock_instance* inst, vhandle* out) {
  struct entry {
    std::string name;
    uint32_t flags;
  };
  std::vector<entry> entries;
  {
    list_lock g;
    for (vlist* n = inst->socks.next; n != &inst->socks; n = n->next) {
      vsock* s = vlist_entry(n, &vsock::link);
      const bool alive = vobj_header(vobj_handle_of(s))->count.load() > 0;
      entries.push_back({s->name.empty() ? "." : s->name, alive ? vsock_state(s) : 0});
    }
  }
  vhandle listing = vufs_listing_open(VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
  if (!listing) return verr_last_failure();
  for (const entry& e : entries)
    if (vufs_listing_add(listing, e.name.c_str(), vufs_attr{e.flags, 0, 0, 0, 0}) != 1) break;
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// ---- slots ----------------------------------------------------------------

verr_t sock_remove(const char* path, vufs_opctx* ctx) {
  if (anonymous(path)) return VERR_NOTSUP;
  sock_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  vhandle h;
  {
    list_lock g;
    h = find_named(inst, path);
    if (h) unlist(vobj_body<vsock>(h));
  }
  if (h) {
    vufs_owner_retire(h);  // the list's reference, which stands for its files
    vobj_release(h);
  }
  return 0;
}

// Visits the sockets a driver serves; requests of the others are failed
// with -5. The callback gets the socket's name, its state word as flags and
// a context whose file is the socket's owner file and whose user is the
// vsock.
verr_t sock_list(const char* path, vufs_list_fn cb, void* cb_user, bool, vufs_opctx* ctx) {
  if (*path != '\0') return VERR_NOTSUP;
  sock_instance* inst = instance_of(ctx);
  if (!inst || !cb) return VERR_INVAL;
  std::vector<vhandle> socks = listed(inst);
  bool go = true;
  for (vhandle h : socks) {
    vsock* s = vobj_body<vsock>(h);
    if (!s->context.load()) {
      vsock_fail_queue(s->read_q, VERR_GONE, false);
      if (s->write_q) vsock_fail_queue(s->write_q, VERR_GONE, false);
    } else if (go) {
      const vufs_attr attr{vsock_state(s), 0, 0, 0, 0};
      vufs_opctx c{s->owner, nullptr, ctx->mount, s};
      go = cb(cb_user, s->name.empty() ? "." : s->name.c_str(), &attr, &c);
    }
  }
  for (vhandle h : socks) vobj_release(h);
  return 0;
}

verr_t sock_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  if (!out) return VERR_INVAL;
  if (*path == '\0') {
    *out = vufs_attr{VUFS_ATTR_DIR | VUFS_ATTR_MOUNT, 0, 0, 0, 0};
    return 0;
  }
  if (*path == '.') return VERR_NOTSUP;
  sock_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  vhandle h;
  {
    list_lock g;
    h = find_named(inst, path);
  }
  if (!h) return VERR_NOTFOUND;
  *out = vufs_attr{vsock_state(vobj_body<vsock>(h)), 0, 0, 0, 0};
  vobj_release(h);
  return 0;
}

verr_t sock_open(const char* path, uint32_t mode, uint32_t attrs, vhandle* out, vufs_opctx* ctx) {
  if (!out) return VERR_INVAL;
  if (std::strchr(path, '/')) return VERR_BADNAME;
  sock_instance* inst = instance_of(ctx);
  if (!inst) return VERR_GONE;
  if (*path == '\0') return list_sockets(inst, out);
  vhandle h = nullptr;
  if (!anonymous(path)) {
    list_lock g;
    h = find_named(inst, path);
  }
  if (h) {
    if (mode & VUFS_EXCL) {
      vobj_release(h);
      return VERR_EXISTS;
    }
    *out = h;
    return 0;
  }
  if (!(mode & VUFS_CREATE)) return VERR_NOTFOUND;
  if (verr_t rc = make_socket(inst, path, attrs, ctx, &h); rc != 0) return rc;
  vobj_retain(h);  // the caller's, beside the list's
  *out = h;
  return 0;
}

verr_t sock_wait(vhandle obj, int match, uint32_t timeout, uint32_t* bits, vufs_opctx* ctx) {
  vsock* s = vsock_body(obj);
  if (!s || !bits) return VERR_INVAL;
  if (match < 0 || match > 2) return VERR_NOTSUP;
  const verr_t rc = vwaitq_wait_state(s->read_q, match, timeout, bits);
  if (ctx && ctx->user) *static_cast<uint32_t*>(ctx->user) = s->status.load();
  return rc;
}

// Queues iocb (armed by the caller) on q with a reference of the queue's and
// tells the driver. -1, or the queue's code with the iocb's buffer cleared.
verr_t queue_request(vsock* s, vhandle q, vhandle iocb, bool is_write, void* buf, uint32_t len) {
  viocb* io = viocb_fields(iocb);
  vobj_retain(iocb);
  if (is_write) {
    io->in_buf = buf;
    io->in_len = len;
  } else {
    io->out_buf = buf;
    io->out_len = len;
  }
  if (verr_t rc = vwaitq_put(q, iocb, nullptr, true); rc != 0) {
    if (is_write) {
      io->in_buf = nullptr;
      io->in_len = UINT32_MAX;
    } else {
      io->out_buf = nullptr;
      io->out_len = UINT32_MAX;
    }
    vobj_release(iocb);
    return rc;
  }
  if (s->driver && s->driver->notify) s->driver->notify(s, is_write ? VSOCK_NOTIFY_WRITE : VSOCK_NOTIFY_READ);
  return VERR_PENDING;
}

// Waits for an iocb whose completion is under way, through stop requests:
// the caller's buffer is in use until it completes.
verr_t wait_done(vhandle iocb, verr_t* result) {
  for (;;) {
    const verr_t rc = viocb_wait(iocb, VTIMEOUT_INFINITE, result);
    if (rc != VERR_INTERRUPTED) return rc;
    vsleep(10);  // a stop request ends every wait at once
  }
}

// A read or write: queued with the caller's iocb, or with one of the pool
// waited for with the socket's time-out.
verr_t transfer(vsock* s, bool is_write, void* buf, uint32_t* len, vufs_opctx* ctx, vhandle iocb) {
  vhandle q = is_write ? s->write_q : s->read_q;
  if (iocb) return queue_request(s, q, iocb, is_write, buf, *len);
  vobj_ref own(viocb_acquire(vufs_iocb_pool()));
  if (!own) return VERR_NOMEM;
  // No target: the file position is advanced by the caller's own path.
  const uint64_t arg = reinterpret_cast<uintptr_t>(ctx ? ctx->user : nullptr);
  if (verr_t rc = viocb_arm(own.get(), nullptr, is_write ? VIOCB_KIND_WRITE : VIOCB_KIND_READ, &arg); rc != 0)
    return rc;
  if (verr_t rc = queue_request(s, q, own.get(), is_write, buf, *len); rc != VERR_PENDING) return rc;
  const uint32_t timeout = is_write ? s->write_timeout.load() : s->read_timeout.load();
  verr_t result = 0;
  verr_t rc = viocb_wait(own.get(), timeout, &result);
  if (rc != 0) {
    if (viocb_withdraw(own.get()) == 0) {
      // Nothing had moved: withdrawn, the driver fails it with -10 and
      // leaves the buffer alone. One that completed meanwhile counts.
      if (viocb_wait(own.get(), 0, &result) == 0) rc = 0;
    } else {
      // Bytes had moved: the driver ends the transfer with them at its next
      // step, which the notify makes happen now, and the call reports them.
      if (s->driver && s->driver->notify) s->driver->notify(s, is_write ? VSOCK_NOTIFY_WRITE : VSOCK_NOTIFY_READ);
      rc = wait_done(own.get(), &result);
    }
  }
  if (rc != 0) {
    verr_set(rc);
    return rc;
  }
  const viocb* io = viocb_fields(own.get());
  if (result == 0) *len = is_write ? io->in_len : io->out_len;
  return result;
}

verr_t sock_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle iocb) {
  vsock* s = vsock_body(obj);
  if (!s || !buf || !len) return VERR_INVAL;
  return transfer(s, false, buf, len, ctx, iocb);
}

verr_t sock_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle iocb) {
  vsock* s = vsock_body(obj);
  if (!s || !len) return VERR_INVAL;
  if (!s->write_q) return VERR_ACCESS;
  if (*len == 0) return 0;
  return transfer(s, true, const_cast<void*>(buf), len, ctx, iocb);
}

verr_t sock_close(vhandle obj, vufs_opctx*) {
  vsock* s = vsock_body(obj);
  if (s && s->driver && s->driver->close) s->driver->close(s, s->driver, 0, 0);
  return 0;
}

verr_t sock_may_close(vhandle obj) {
  vsock* s = vsock_body(obj);
  if (!s) return VERR_INVAL;
  return !s->context.load() && s->lower.load() == -1 ? VERR_NOCONN : 0;
}

// A named socket outlives its files (until removed); an anonymous one does not.
verr_t sock_keep(vhandle obj) {
  vsock* s = vsock_body(obj);
  return s && !s->name.empty() ? VERR_ACCESS : 0;
}

verr_t sock_attach(vufs_mount_inst* mi) { return mi && mi->arg ? 0 : VERR_INVAL; }

// The mount goes away: every socket is unlisted and closed; named ones lose
// the list's reference.
verr_t sock_detach(vufs_mount_inst* mi) {
  auto* inst = mi ? static_cast<sock_instance*>(mi->instance) : nullptr;
  if (!inst) return 0;
  std::vector<vhandle> alive;
  {
    list_lock g;
    while (!vlist_empty(&inst->socks)) {
      vsock* s = vlist_entry(inst->socks.next, &vsock::link);
      vhandle h = vobj_handle_of(s);
      unlist(s);
      if (vobj_retain(h)) alive.push_back(h);
    }
  }
  for (vhandle h : alive) {
    vsock* s = vobj_body<vsock>(h);
    if (s->driver && s->driver->close) s->driver->close(s, s->driver, 0, 0);
    if (!s->name.empty())
      vufs_owner_retire(h);
    else
      vufs_owner_forget_mount(h);  // lives on with its files, which fail with -5
    vobj_release(h);
  }
  return 0;
}

verr_t sock_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  auto* inst = new (std::nothrow) sock_instance;
  if (!inst) return VERR_NOMEM;
  vlist_init(&inst->socks);
  *instance = inst;
  return 0;
}

verr_t sock_free(void* instance) {
  auto* inst = static_cast<sock_instance*>(instance);
  if (!inst) return 0;
  {
    list_lock g;
    while (!vlist_empty(&inst->socks)) unlist(vlist_entry(inst->socks.next, &vsock::link));
  }
  delete inst;
  return 0;
}

}  // namespace

vsock* vsock_body(vhandle h) { return vobj_valid(h, sock_destroy) ? vobj_body<vsock>(h) : nullptr; }

vsock* vsock_of_file(vhandle file) {
  bool is_mount = false;
  vobj_ref owner(vufs_file_owner(file, &is_mount));
  return is_mount ? nullptr : vsock_body(owner.get());
}

uint32_t vsock_state(vsock* s) {
  std::lock_guard g(s->state_lock);
  return s->state;
}

void vsock_state_change(vsock* s, uint32_t set, uint32_t clear) {
  std::lock_guard g(s->state_lock);
  s->state = (s->state | set) & ~clear;
  vwaitq_set_state(s->read_q, s->state);
}

void vsock_fail_queue(vhandle q, verr_t code, bool close) {
  if (close) vwaitq_set_flag(q, 1, VWAITQ_FLAG_CLOSED);
  vlist left;
  vlist_init(&left);
  if (vwaitq_drain(q, &left, 0, false) != 0) return;
  while (!vlist_empty(&left)) {
    vlist* n = left.next;
    vlist_unlink(n);
    vhandle iocb = vwaitq_node_handle(n);
    if (viocb_valid(iocb))
      viocb_complete_imp(iocb, code, false);
    else
      verr_set(VERR_INVAL);
    vobj_release(iocb);
  }
}

verr_t fssocket_register() {
  vufs_ops ops{};
  ops.remove = sock_remove;
  ops.list = sock_list;
  ops.stat = sock_stat;
  ops.open = sock_open;
  ops.wait = sock_wait;
  ops.read = sock_read;
  ops.write = sock_write;
  ops.getopt = vsock_getopt;
  ops.setopt = vsock_setopt;
  ops.close = sock_close;
  ops.may_close = sock_may_close;
  ops.keep = sock_keep;
  ops.attach = sock_attach;
  ops.detach = sock_detach;
  ops.create = sock_create;
  ops.free = sock_free;
  return vufs_builtin_register("fssocket", ops, nullptr);
}
