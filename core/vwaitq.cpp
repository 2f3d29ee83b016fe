#include "core/vwaitq.h"

#include <atomic>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vthread.h"

// Layout of the work. Takers, bounded puts, puts with a claim and every
// other operation work under the queue's vmutex on `list`, the ordered ring
// of member links, and `count`, its length. The other puts do not take the
// lock: they push their nodes onto `inbox`, a lock-free stack (newest first,
// chained through the member links' next pointers), with one
// compare-and-swap. A lock holder moves the inbox, oldest first, to the end
// of `list` whenever it needs more than the list holds (or the whole queue),
// so the order of puts is kept. The inbox word also carries the closed flag
// in its low bit, so a put and a close are ordered by the same atomic word:
// once the flag is set, no push succeeds.
//
// A taker sleeps on the data condition with a two-phase wait (armed before
// its last look, see vcond_arm), so a lock-free putter's signal after its
// push cannot be lost.

namespace {

constexpr uintptr_t kClosedBit = 1;

struct vwaitq_body {
  vhandle lock = nullptr;
  vhandle data = nullptr;        // takers wait here
  vhandle state_changed = nullptr;
  vhandle owner_free = nullptr;
  // The thread that claimed the consumer role. The queue holds a reference on
  // its record while it owns, so a record freed at a thread's end can never be
  // reused by another thread that would then pass for the owner.
  std::atomic<vhandle> owner{nullptr};
  uint32_t state = 0;
  vlist list;                    // queued member links, oldest first
  // Length of list: changed only under the lock, read without it as a hint.
  std::atomic<uint32_t> count{0};
  uint32_t capacity = VWAITQ_UNBOUNDED;
  uint8_t paused = 0;
  void* filter = nullptr;        // reserved: filter and notification callbacks
  void* notify = nullptr;
  // Written by putters (and by whoever empties it); kept off the lines of
  // the fields above and below.
  char pad0[64] = {};
  std::atomic<uintptr_t> inbox{0};  // top node | kClosedBit
  char pad1[64] = {};
  // Polls of an empty queue before a taker sleeps: a partner thread's next
  // put often follows within a microsecond, and a taker that catches it this
  // way costs the putter no wake-up.
  vspin_budget spin;

  bool closed() const { return inbox.load(std::memory_order_acquire) & kClosedBit; }
  // Sequentially consistent: a taker's last look pairs with a putter's push.
  bool inbox_empty() const { return (inbox.load(std::memory_order_seq_cst) & ~kClosedBit) == 0; }
  // Moves the inbox to the end of list, oldest first. Lock held.
  void absorb() {
    if (inbox_empty()) return;
    uintptr_t top = inbox.load(std::memory_order_relaxed);
    while (!inbox.compare_exchange_weak(top, top & kClosedBit, std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    // The chain runs newest first: reverse it onto a local ring.
    vlist chain;
    vlist_init(&chain);
    uint32_t n = 0;
    for (vlist* node = reinterpret_cast<vlist*>(top & ~kClosedBit); node;) {
      vlist* older = node->next;
      node->next = chain.next;
      node->prev = &chain;
      chain.next->prev = node;
      chain.next = node;
      node = older;
      ++n;
    }
    vlist_splice_back(&list, &chain);
    add(n);
  }
  // Lock held: true when a taker can take (honouring the pause or not). The
  // inbox (a line the putters keep writing) is looked at only when the list
  // is empty: what the list holds is older anyway.
  bool ready(bool honour_pause) {
    if (honour_pause && paused) return false;
    if (queued() > 0) return true;
    absorb();
    return queued() > 0;
  }
  // Pushes the chain oldest..newest (linked newest to oldest through next)
  // unless the queue is closed. The push is sequentially consistent: it is
  // ordered before the putter's look at the data condition's waiters.
  bool push(vlist* oldest, vlist* newest) {
    uintptr_t top = inbox.load(std::memory_order_relaxed);
    do {
      if (top & kClosedBit) return false;
      oldest->next = reinterpret_cast<vlist*>(top);
    } while (!inbox.compare_exchange_weak(top, reinterpret_cast<uintptr_t>(newest), std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    return true;
  }
  uint32_t queued() const { return count.load(std::memory_order_relaxed); }
  void add(int64_t n) { count.store(static_cast<uint32_t>(queued() + n), std::memory_order_relaxed); }
  bool looks_empty() const { return queued() == 0 && inbox_empty(); }
  // Polls briefly, without the lock, while the queue looks empty.
  void spin_while_empty(uint32_t timeout) {
    if (timeout != 0 && looks_empty()) spin.poll([this] { return !looks_empty(); });
  }
};

void waitq_destroy(vhandle h) {
  vwaitq_body* b = vobj_body<vwaitq_body>(h);
  vobj_release(b->data);
  vobj_release(b->state_changed);
  vobj_release(b->owner_free);
  vobj_release(b->owner.load(std::memory_order_acquire));
  vobj_release(b->lock);
  vobj_free<vwaitq_body>(h);
}

vwaitq_body* body_of(vhandle q) { return vobj_valid(q, waitq_destroy) ? vobj_body<vwaitq_body>(q) : nullptr; }

// Holds the queue's vmutex for a scope.
class locked : public vmutex_hold {
 public:
  explicit locked(vwaitq_body* b) : vmutex_hold(b->lock) {}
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

// The claim rule of a put: the caller becomes owner when there is none.
void apply_claim(vwaitq_body* b, uint8_t* claim) {
  if (!claim) return;
  vhandle none = nullptr;
  vhandle me = vthread_current();
  *claim = me && b->owner.compare_exchange_strong(none, me, std::memory_order_acq_rel) ? 1 : 0;
  if (*claim) vobj_retain(me);
}

// Clears the owner when it is the calling thread and drops the queue's
// reference on its record; true when it was.
bool give_up_owner(vwaitq_body* b) {
  vhandle me = vthread_current();
  if (!me || !b->owner.compare_exchange_strong(me, nullptr, std::memory_order_acq_rel)) return false;
  vobj_release(me);
  return true;
}

// Waits under the lock until the queue is ready for a taker.
verr_t wait_ready(vwaitq_body* b, uint32_t timeout, bool honour_pause) {
  return vcond_wait_until(b->data, timeout, [b, honour_pause] { return b->ready(honour_pause); });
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
  vlist* link = &vobj_header(node)->member;
  // A claim must be decided together with the link (an owner that finds the
  // queue empty and gives up its role does so under the lock), so only puts
  // without a claim and without a bound go through the inbox.
  if (!bounded && !claim) {
    if (!b->push(link, link)) return VERR_CLOSED;
    vcond_signal(b->data, 1);
    return 0;
  }
  {
    locked g(b);
    if (g.rc() != 0) return g.rc();
    if (b->closed()) return VERR_CLOSED;
    b->absorb();
    if (uint64_t{b->queued()} + 1 > b->capacity) return VERR_FULL;
    vlist_push_back(&b->list, link);
    b->add(1);
    apply_claim(b, claim);
  }
  vcond_signal(b->data, 1);
  return 0;
}

verr_t vwaitq_put_list(vhandle q, vlist* list, bool bounded) {
  vwaitq_body* b = body_of(q);
  if (!b || !list) return VERR_INVAL;
  if (!bounded) {
    if (vlist_empty(list)) return b->closed() ? VERR_CLOSED : 0;
    // Chain the nodes newest to oldest through next, as the inbox keeps them.
    vlist* oldest = list->next;
    vlist* newest = list->prev;
    for (vlist* node = newest; node != oldest; node = node->prev) node->next = node->prev;
    if (!b->push(oldest, newest)) {
      // Give the caller its ring back as it was.
      vlist* after = list;
      for (vlist* node = newest;; node = node->prev) {
        node->next = after;
        if (node == oldest) break;
        after = node;
      }
      return VERR_CLOSED;
    }
    vlist_init(list);
    vcond_signal(b->data, -1);
    return 0;
  }
  {
    locked g(b);
    if (g.rc() != 0) return g.rc();
    if (b->closed()) return VERR_CLOSED;
    b->absorb();
    const uint32_t n = list_length(list);
    if (uint64_t{b->queued()} + n > b->capacity) return VERR_FULL;
    vlist_splice_back(&b->list, list);
    b->add(n);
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
    rc = wait_ready(b, timeout, true);
    if (rc == 0) {
      vlist* first = b->list.next;
      if (!peek) {
        vlist_unlink(first);
        b->add(-1);
      }
      *out = vwaitq_node_handle(first);
    } else if (release_owner) {
      freed_owner = give_up_owner(b);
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
  const verr_t rc = wait_ready(b, timeout, honour_pause);
  if (rc == 0) {
    b->absorb();  // everything, also what came after the list
    vlist_splice_back(list, &b->list);
    b->count.store(0, std::memory_order_relaxed);
  }
  return rc;
}

verr_t vwaitq_count(vhandle q, uint32_t* out) {
  vwaitq_body* b = body_of(q);
  if (!b || !out) return VERR_INVAL;
  locked g(b);
  b->absorb();
  const uint32_t n = list_length(&b->list);
  if (n != b->queued()) return VERR_UNSPECIFIED;
  *out = n;
  return 0;
}

verr_t vwaitq_get_flag(vhandle q, uint8_t* out, int which) {
  vwaitq_body* b = body_of(q);
  if (!b || !out || (which != VWAITQ_FLAG_PAUSED && which != VWAITQ_FLAG_CLOSED)) return VERR_INVAL;
  locked g(b);
  *out = which == VWAITQ_FLAG_PAUSED ? b->paused : b->closed();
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
    } else if (value) {
      b->inbox.fetch_or(kClosedBit, std::memory_order_acq_rel);
    } else {
      b->inbox.fetch_and(~kClosedBit, std::memory_order_acq_rel);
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
    if (!give_up_owner(b)) return VERR_NOTOWNER;
  }
  vcond_signal(b->owner_free, -1);
  return 0;
}

verr_t vwaitq_visit(vhandle q, void (*visit)(vhandle node, void* ctx), void* ctx) {
  vwaitq_body* b = body_of(q);
  if (!b || !visit) return VERR_INVAL;
  locked g(b);
  if (g.rc() != 0) return g.rc();
  b->absorb();
  for (vlist* n = b->list.next; n != &b->list; n = n->next) visit(vwaitq_node_handle(n), ctx);
  return 0;
}
