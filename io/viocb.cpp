/*
 * Manages iocbs, reference-counted blocks that track one file operation from arming to completion,
 * optionally homed in a pool they return to when released. A caller arms an iocb (viocb_arm or
 * viocb_begin); the operation marks it started unless it was cancelled first. viocb_complete_imp
 * then records the result under the iocb's lock and applies the position effect to the target
 * file. Then, unlocked, it hands the iocb to its completion port, else its on_complete callback,
 * else wakes viocb_wait callers. Target and attachment are weak references and the port a strong
 * one. On the last release iocb_destroy abandons a pending operation and frees buffers, then
 * either resets the block and requeues it in its home with a count of one, or frees it.
 */
#include "io/viocb.h"

#include "core/vqueue.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "fs/vufs.h"
#include "io/vlog_sites.h"
#include "io/vworker.h"

namespace {

void iocb_destroy(vhandle h);

// Holds an iocb's lock for a scope; goes on unlocked when the lock fails.
class iocb_lock : public vmutex_hold {
 public:
  explicit iocb_lock(viocb* b) : vmutex_hold(b->lock) {}
};

// Puts a recycled iocb back into its fresh state: lengths and timeout at UINT32_MAX, position and
// code at -1, all else zero or null. Lock, done, home, waiters and the weak references are left as
// they are.
void reset_fields(viocb* b) {
  b->result = 0;
  b->pending = b->cancelled = b->started = b->cut = 0;
  b->kind = 0;
  b->port = nullptr;
  b->on_complete = nullptr;
  b->handler = nullptr;
  b->op_arg = 0;
  b->user_data = nullptr;
  b->out_buf = b->in_buf = b->aux_buf = nullptr;
  b->buf_free = nullptr;
  b->buf_free_ctx = nullptr;
  b->out_len = b->in_len = UINT32_MAX;
  b->position = -1;
  b->code = -1;
  b->timeout = UINT32_MAX;
  b->submit_tick = 0;
  b->dying = 0;
}

// Waiters that hold no reference of their own may still sit in viocb_wait:
// the completion with -14 has woken them. The iocb is reset or freed only
// after each has read the result and let go of it.
void let_waiters_go(viocb* b) {
  iocb_lock g(b);
  if (!g.locked()) return;
  // dying tells the last waiter leaving viocb_wait to signal done, which ends the loop below.
  b->dying = 1;
  // Each waiter that leaves signals done; the bound only guards against a
  // signal taken by a waiter that came and went meanwhile.
  constexpr uint32_t kRecheck = 100;  // ticks
  while (b->waiters > 0) vcond_wait(b->done, kRecheck, nullptr);
}

vhandle make_iocb(vhandle home) {
  if (vruntime_init() != 0) return nullptr;
  vhandle h = vobj_make<viocb>(iocb_destroy);
  if (!h) return nullptr;
  // guard releases h on any early return below.
  vobj_ref guard(h);
  viocb* b = vobj_body<viocb>(h);
  vobj_weakref_init(&b->target);
  vobj_weakref_init(&b->attachment);
  if (vmutex_create(&b->lock) != 0 || vcond_create(b->lock, &b->done) != 0) return nullptr;
  // A home that can no longer be retained is ignored, so the iocb is simply not pooled.
  if (home && vobj_retain(home)) b->home = home;
  return guard.release();
}

void iocb_destroy(vhandle h) {
  viocb* b = vobj_body<viocb>(h);
  // A still-pending operation ends with VERR_ABANDONED, which only signals done and never reaches
  // a port or callback. An iocb no longer pending is left untouched.
  viocb_complete_imp(h, VERR_ABANDONED, false);
  let_waiters_go(b);
  if (b->buf_free) {
    for (void** buf : {&b->out_buf, &b->in_buf, &b->aux_buf}) {
      if (*buf) b->buf_free(*buf, b->buf_free_ctx);
      *buf = nullptr;
    }
  }
  vobj_weakref_set(&b->target, nullptr);
  vobj_weakref_set(&b->attachment, nullptr);
  vobj_release(b->port);
  b->port = nullptr;
  vobj_release(b->path);
  b->path = nullptr;
  if (b->home) {
    reset_fields(b);
    // The iocb re-enters its pool with a count of one. If the put fails, the count goes back to 0
    // and the block is freed below.
    vobj_header(h)->count.store(1, std::memory_order_release);
    if (vqueue_put(b->home, &h) == 0) return;
    vobj_header(h)->count.store(0, std::memory_order_release);
  }
  vobj_release(b->done);
  vobj_release(b->lock);
  vobj_release(b->home);
  vobj_free<viocb>(h);
}

// The position effect of a completed file operation on its file.
void apply_kind(viocb* b, vhandle target) {
  if (!vufs_file_valid(target)) return;
  switch (b->kind) {
    // Seek and truncate set the absolute position stored in the iocb. Read and write advance the
    // position by the bytes moved, e.g. a read with out_len 40 at position 100 leaves the file at
    // 140.
    case VIOCB_KIND_SEEK:
    case VIOCB_KIND_TRUNCATE:
      vufs_file_set_position(target, static_cast<uint64_t>(b->position));
      break;
    case VIOCB_KIND_READ:
      vufs_file_set_position(target, vufs_file_position(target) + b->out_len);
      break;
    case VIOCB_KIND_WRITE:
      vufs_file_set_position(target, vufs_file_position(target) + b->in_len);
      break;
    default:
      break;
  }
}

// Open completion: binds the new file (the target) to the node in out_buf.
void complete_open(viocb* b) {
  vhandle file = vobj_weakref_get(&b->target);
  bool moved = false;
  // On success out_buf held the node; it is swapped for the bound file and the node's reference is
  // dropped.
  if (b->result == 0) {
    vhandle node = b->out_buf;
    const verr_t rc = file ? vufs_file_bind(file, node, false) : VERR_GONE;
    if (rc != 0) {
      b->result = rc;
    } else {
      b->out_buf = file;
      vobj_release(node);
      moved = true;
    }
  } else if (b->result == VERR_ISDIR) {
    vobj_weakref_set(&b->target, b->out_buf);
    b->result = 0;
  }
  if (file) {
    if (!moved) vobj_release(file);  // the file the open was made for
    vobj_release(file);              // the reference taken here
  }
}

}  // namespace

viocb* viocb_fields(vhandle iocb) { return viocb_valid(iocb) ? vobj_body<viocb>(iocb) : nullptr; }

bool viocb_valid(vhandle h) { return vobj_valid(h, iocb_destroy); }

vhandle viocb_create() {
  vhandle h = make_iocb(nullptr);
  if (!h) verr_set(VERR_NOMEM);
  return h;
}

vhandle viocb_create_home(vhandle pool) {
  vhandle h = make_iocb(pool);
  if (!h) verr_set(VERR_NOMEM);
  return h;
}

vhandle viocb_acquire(vhandle pool) {
  if (verr_t rc = vufs_init(); rc != 0) {
    verr_set(rc);
    return nullptr;
  }
  vhandle h = nullptr;
  // Takes a recycled iocb without waiting (timeout 0); with no pool or an empty one, a new iocb
  // homed to pool is made.
  if (pool && vqueue_get(pool, &h, 0) == 0 && h) return h;
  return viocb_create_home(pool);
}

verr_t viocb_arm(vhandle iocb, vhandle target, uint8_t kind, const uint64_t* op_arg) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  iocb_lock g(b);
  // An iocb still pending cannot be armed again until it completes.
  if (!g.locked() || b->pending) return VERR_BUSY;
  vobj_weakref_set(&b->target, target);
  b->result = 0;
  b->pending = 1;
  b->cancelled = 0;
  b->started = 0;
  b->cut = 0;
  // kind 0 and a null op_arg keep the values the iocb already had.
  if (kind) b->kind = kind;
  if (op_arg) b->op_arg = *op_arg;
  return 0;
}

bool viocb_begin(vhandle iocb, vhandle target) {
  if (verr_t rc = viocb_arm(iocb, target, 0, nullptr); rc != 0) {
    verr_set(rc);
    return false;
  }
  return true;
}

bool viocb_complete(vhandle iocb, verr_t result) {
  if (!viocb_valid(iocb)) {
    verr_set(VERR_INVAL);
    return false;
  }
  viocb_complete_imp(iocb, result, false);
  return true;
}

void viocb_complete_imp(vhandle iocb, verr_t result, bool synchronous) {
  viocb* b = vobj_body<viocb>(iocb);
  iocb_lock g(b);
  // Only the first completion counts; later ones, including iocb_destroy's abandon, return here
  // without touching result.
  if (!b->pending) return;
  b->pending = 0;
  b->result = result;
  if (b->kind == VIOCB_KIND_OPEN) complete_open(b);
  // A synchronous completion notifies only on success; an asynchronous one notifies unless
  // abandoned. So a failing synchronous completion just wakes waiters.
  const bool notify = synchronous ? b->result == 0 : b->result != VERR_ABANDONED;
  if (!notify) {
    vcond_signal(b->done, -1);
    return;
  }
  if (vhandle target = vobj_weakref_get(&b->target)) {
    if (b->result == 0) apply_kind(b, target);
    // A close completion drops one more reference on the closed target, beside the one
    // vobj_weakref_get just returned.
    if (b->kind == VIOCB_KIND_CLOSE) vobj_release(target);
    vobj_release(target);
  }
  const vhandle port = b->port;
  const viocb_fn on_complete = b->on_complete;
  // Port and callback are read under the lock and the port is kept by its own reference, because
  // delivery below runs with the lock released.
  vobj_ref port_hold(port && vobj_retain(port) ? port : nullptr);
  g.unlock();
  if (port_hold) {
    vhandle self = iocb;
    uint32_t len = sizeof self;
    // Delivery goes to the port first, then on_complete, then plain waiters; a failed step is
    // logged and falls through to the next.
    if (vufs_write(port_hold.get(), &self, &len, nullptr, nullptr) && len == sizeof self) return;
    vlog_iocb_port_fail(iocb, port);
  }
  if (on_complete) {
    if (on_complete(iocb) >= 0) return;
    vlog_iocb_complete_fail(iocb, reinterpret_cast<void*>(on_complete));
  }
  vcond_signal(b->done, -1);
}

verr_t viocb_wait(vhandle iocb, uint32_t timeout, verr_t* out) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  // The iocb may die while this caller waits (it need not hold a reference):
  // the lock and the condition stay alive for it until it has left.
  vobj_ref lock(vobj_retain(b->lock) ? b->lock : nullptr);
  vobj_ref done(vobj_retain(b->done) ? b->done : nullptr);
  if (!lock || !done) return VERR_INVAL;
  vmutex_hold g(lock.get());
  if (!g.locked()) return g.rc();
  ++b->waiters;
  verr_t rc = vcond_wait_until(done.get(), timeout, [b] { return !b->pending; });
  // A stop request that comes with the completion loses nothing.
  if (rc == VERR_INTERRUPTED && !b->pending) rc = 0;
  if (rc == 0 && out) *out = b->result;
  // The last waiter to leave a dying iocb releases let_waiters_go.
  if (--b->waiters == 0 && b->dying) vcond_signal(done.get(), -1);
  return rc;
}

verr_t viocb_cancel(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  iocb_lock g(b);
  if (b->cancelled) return 0;
  // Once started, cancel only reports VERR_CLOSED; viocb_withdraw also sets cut.
  if (b->started) return VERR_CLOSED;
  b->cancelled = 1;
  return 0;
}

verr_t viocb_withdraw(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  iocb_lock g(b);
  if (b->cancelled) return 0;
  if (b->started) {
    b->cut = 1;
    return VERR_CLOSED;
  }
  b->cancelled = 1;
  return 0;
}

verr_t viocb_start(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  iocb_lock g(b);
  // A cancel that came before start wins, and the operation must not begin.
  if (b->cancelled) return VERR_CANCELED;
  b->started = 1;
  return 0;
}

void viocb_attach(vhandle iocb, vhandle obj) {
  if (viocb* b = viocb_fields(iocb)) vobj_weakref_set(&b->attachment, obj);
}

vhandle viocb_attached(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  return b ? vobj_weakref_get(&b->attachment) : nullptr;
}

vhandle viocb_target(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  return b ? vobj_weakref_get(&b->target) : nullptr;
}

verr_t viocb_set_port(vhandle iocb, vhandle port) {
  viocb* b = viocb_fields(iocb);
  if (!b) return VERR_INVAL;
  // A worker handle stands for its completion port.
  if (port && vworker_valid(port)) port = vworker_port(port);
  // The new port is retained before the swap, and the old one is released outside the lock.
  if (port && !vobj_retain(port)) return VERR_INVAL;
  vhandle old;
  {
    iocb_lock g(b);
    old = b->port;
    b->port = port;
  }
  vobj_release(old);
  return 0;
}

bool viocb_drop_port(vhandle iocb, vhandle port) {
  viocb* b = viocb_fields(iocb);
  if (!b || !port) return false;
  iocb_lock g(b);
  if (b->port != port) return false;
  // Only clears the pointer: the port reference passes to the caller, which releases it
  // (iocp_close does so after its queue visit).
  b->port = nullptr;
  return true;
}

vhandle viocb_port(vhandle iocb) {
  viocb* b = viocb_fields(iocb);
  if (!b) return nullptr;
  iocb_lock g(b);
  // Returned without a new reference.
  return b->port;
}
