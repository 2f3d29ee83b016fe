#include "core/vwaitq.h"

#include <atomic>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vthread.h"

namespace {

// Polls of an empty queue before a taker sleeps: the partner thread's next
// put usually follows within a microsecond, and a taker that catches it this
// way costs the putter no wake-up.
constexpr int kTakerSpins = 256;

struct vwaitq_body {
  vhandle lock = nullptr;
  vhandle data = nullptr;        // takers wait here
  vhandle state_changed = nullptr;
  vhandle owner_free = nullptr;
  vhandle owner = nullptr;       // the thread that claimed the consumer role
  uint32_t state = 0;
  vlist list;                    // queued member links, oldest first
  // Changed only under the lock; read without it only as a hint.
  std::atomic<uint32_t> count{0};
  uint32_t capacity = VWAITQ_UNBOUNDED;
  uint8_t paused = 0;
  uint8_t closed = 0;
  void* filter = nullptr;        // reserved: filter and notification callbacks
  void* notify = nullptr;

  uint32_t queued() const { return count.load(std::memory_order_relaxed); }
  void set_queued(uint32_t n) { count.store(n, std::memory_order_relaxed); }
  // Polls briefly, without the lock, while the queue looks empty.
  void spin_while_empty(uint32_t timeout) const {
    if (timeout == 0) return;
    for (int i = 0; i < kTakerSpins && queued() == 0; ++i) pal_cpu_relax();
  }
};

void waitq_destroy(vhandle h) {
  vwaitq_body* b = vobj_body<vwaitq_body>(h);
  vobj_release(b->data);
  vobj_release(b->state_changed);
  vobj_release(b->owner_free);
  vobj_release(b->lock);
  vobj_free<vwaitq_body>(h);
}

vwaitq_body* body_of(vhandle q) { return vobj_valid(q, waitq_destroy) ? vobj_body<vwaitq_body>(q) : nullptr; }

// Holds the queue's vmutex for a scope.
class locked {
 public:
  explicit locked(vwaitq_body* b) : b_(b) { rc_ = vmutex_lock(b->lock, VTIMEOUT_INFINITE); }
  ~locked() {
    if (rc_ == 0) vmutex_unlock(b_->lock);
  }
  verr_t rc() const { return rc_; }

 private:
  vwaitq_body* b_;
  verr_t rc_;
};

// A node must be a live object: its reference passes to the queue.
bool node_alive(vhandle node) {
  return node && node != reinterpret_cast<vhandle>(~uintptr_t{0}) &&
         vobj_header(node)->count.load(std::memory_order_relaxed) > 0;
}

uint32_t list_length(const vlist* l) {
  uint32_t n = 0;
  for (const vlist* p = l->next; p != l; p = p->next) ++n;
  return n;
}

}  // namespace

verr_t vwaitq_create(vhandle* out) {
  if (!out) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<vwaitq_body>(waitq_destroy);
  if (!h) return VERR_NOMEM;
  vobj_ref guard(h);
  vwaitq_body* b = vobj_body<vwaitq_body>(h);
  vlist_init(&b->list);
  if (verr_t rc = vmutex_create(&b->lock); rc != 0) return rc;
  for (vhandle* c : {&b->data, &b->state_changed, &b->owner_free})
    if (verr_t rc = vcond_create(b->lock, c); rc != 0) return rc;
  *out = guard.release();
  return 0;
}

verr_t vwaitq_set_capacity(vhandle q, uint32_t capacity) {
  vwaitq_body* b = body_of(q);
  if (!b) return VERR_INVAL;
  locked g(b);
  b->capacity = capacity;
  return 0;
}

verr_t vwaitq_put(vhandle q, vhandle node, uint8_t* claim, bool bounded) {
  vwaitq_body* b = body_of(q);
  if (!b || !node_alive(node)) return VERR_INVAL;
  {
    locked g(b);
    if (g.rc() != 0) return g.rc();
    if (b->closed) return VERR_CLOSED;
    if (bounded && uint64_t{b->queued()} + 1 > b->capacity) return VERR_FULL;
    vlist_push_back(&b->list, &vobj_header(node)->member);
    b->set_queued(b->queued() + 1);
    if (claim) {
      if (b->owner) {
        *claim = 0;
      } else {
        b->owner = vthread_current();
        *claim = 1;
      }
    }
  }
  vcond_signal(b->data, 1);
  return 0;
}

verr_t vwaitq_put_list(vhandle q, vlist* list, bool bounded) {
  vwaitq_body* b = body_of(q);
  if (!b || !list) return VERR_INVAL;
  {
    locked g(b);
    if (g.rc() != 0) return g.rc();
    if (b->closed) return VERR_CLOSED;
    const uint32_t n = list_length(list);
    if (bounded && uint64_t{b->queued()} + n > b->capacity) return VERR_FULL;
    vlist_splice_back(&b->list, list);
    b->set_queued(b->queued() + n);
  }
  vcond_signal(b->data, -1);
  return 0;
}

verr_t vwaitq_get(vhandle q, vhandle* out, uint32_t timeout, bool release_owner, bool peek) {
  vwaitq_body* b = body_of(q);
  if (!b || !out) return VERR_INVAL;
  verr_t rc;
  bool freed_owner = false;
  b->spin_while_empty(timeout);
  {
    locked g(b);
    if (g.rc() != 0) return g.rc();
    rc = vcond_wait_until(b->data, timeout, [b] { return !b->paused && b->queued() > 0; });
    if (rc == 0) {
      vlist* first = b->list.next;
      if (!peek) {
        vlist_unlink(first);
        b->set_queued(b->queued() - 1);
      }
      *out = vwaitq_node_handle(first);
    } else if (release_owner && b->owner && b->owner == vthread_current()) {
      b->owner = nullptr;
      freed_owner = true;
    }
  }
  if (freed_owner) vcond_signal(b->owner_free, -1);
  return rc;
}

verr_t vwaitq_drain(vhandle q, vlist* list, uint32_t timeout, bool honour_pause) {
  vwaitq_body* b = body_of(q);
  if (!b || !list) return VERR_INVAL;
  b->spin_while_empty(timeout);
  locked g(b);
  if (g.rc() != 0) return g.rc();
  verr_t rc = vcond_wait_until(b->data, timeout,
                               [b, honour_pause] { return !(honour_pause && b->paused) && b->queued() > 0; });
  if (rc == 0) {
    vlist_splice_back(list, &b->list);
    b->set_queued(0);
  }
  return rc;
}

verr_t vwaitq_count(vhandle q, uint32_t* out) {
  vwaitq_body* b = body_of(q);
  if (!b || !out) return VERR_INVAL;
  locked g(b);
  const uint32_t n = list_length(&b->list);
  if (n != b->queued()) return VERR_UNSPECIFIED;
  *out = n;
  return 0;
}

verr_t vwaitq_get_flag(vhandle q, uint8_t* out, int which) {
  vwaitq_body* b = body_of(q);
  if (!b || !out || (which != VWAITQ_FLAG_PAUSED && which != VWAITQ_FLAG_CLOSED)) return VERR_INVAL;
  locked g(b);
  *out = which == VWAITQ_FLAG_PAUSED ? b->paused : b->closed;
  return 0;
}

verr_t vwaitq_set_flag(vhandle q, uint8_t value, int which) {
  vwaitq_body* b = body_of(q);
  if (!b || (which != VWAITQ_FLAG_PAUSED && which != VWAITQ_FLAG_CLOSED)) return VERR_INVAL;
  bool unpaused = false;
  {
    locked g(b);
    if (which == VWAITQ_FLAG_PAUSED) {
      unpaused = b->paused && !value;
      b->paused = value;
    } else {
      b->closed = value;
    }
  }
  if (unpaused) vcond_signal(b->data, -1);
  return 0;
}

verr_t vwaitq_set_state(vhandle q, uint32_t value) {
  vwaitq_body* b = body_of(q);
  if (!b) return VERR_INVAL;
  {
    locked g(b);
    b->state = value;
  }
  vcond_signal(b->state_changed, -1);
  return 0;
}

verr_t vwaitq_wait_state(vhandle q, int mode, uint32_t timeout, uint32_t* value) {
  vwaitq_body* b = body_of(q);
  if (!b || !value || mode < 0 || mode > 2 || (mode != 0 && *value == 0)) return VERR_INVAL;
  const uint32_t want = *value;
  locked g(b);
  if (g.rc() != 0) return g.rc();
  return vcond_wait_until(b->state_changed, timeout, [&] {
    switch (mode) {
      case 0: return b->state == want;
      case 1:
        if ((b->state & want) == 0) return false;
        *value = b->state & want;
        return true;
      default: return (b->state & want) == want;
    }
  });
}

verr_t vwaitq_release_owner(vhandle q) {
  vwaitq_body* b = body_of(q);
  if (!b) return VERR_INVAL;
  {
    locked g(b);
    if (!b->owner || b->owner != vthread_current()) return VERR_NOTOWNER;
    b->owner = nullptr;
  }
  vcond_signal(b->owner_free, -1);
  return 0;
}
