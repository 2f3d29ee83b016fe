#include "core/vsync.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/vthread.h"

namespace {

// ---- vmutex -------------------------------------------------------------
//
// The owner field is taken by compare-and-swap and given up by a plain
// store, so a free mutex costs one atomic update. Contenders poll for a
// while (an adaptive budget), then sleep on the condition. `sleepers` tells
// an unlocking owner whether anyone needs waking: a contender counts itself
// in and then pays pal_heavy_barrier() before its last try, the owner orders
// its release before its look at `sleepers` with pal_light_barrier() only,
// so either the contender sees the mutex free or the owner sees the
// contender. (Without the heavy barrier both sides are sequentially
// consistent instead.)
//
// The held list of a thread is touched only by that thread (lock, unlock,
// release at its end), so it needs no lock. A mutex whose last reference goes
// while another thread holds it stays linked in that thread's list: it is
// marked orphaned and its block is freed by whichever of the two comes
// second, the destroy or the holder's unlink at its end.

struct vmutex_body {
  vlist held;                            // in the owner's held list; self-linked when free
  std::atomic<vthread*> owner{nullptr};  // 0 when free
  uint32_t depth = 0;                    // the owner's recursion count; only the owner touches it
  uint8_t allocated = 1;
  std::atomic<uint32_t> sleepers{0};     // contenders inside the sleeping section
  std::atomic<uint8_t> orphan{0};        // kOrphanDead / kOrphanUnlinked marks, see above
  vspin_budget spin;                     // polls of a held mutex before sleeping
  pal_lock lock;                         // serialises sleeping and waking
  pal_cond waiters;                      // contenders sleep here
};

constexpr uint8_t kOrphanDead = 1;      // destroyed while another thread held it
constexpr uint8_t kOrphanUnlinked = 2;  // its holder has dropped it from its list

// True when owners may give up with a plain store (see above).
bool light_owners() {
  static const bool light = pal_heavy_barrier_available();
  return light;
}

bool try_take(vmutex_body* b, vthread* me) {
  vthread* expected = nullptr;
  return b->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst, std::memory_order_relaxed);
}

// Completes an acquisition: records the mutex in the new owner's list.
verr_t taken(vmutex_body* b, vthread* me) {
  vlist_push_back(&me->held_mutexes, &b->held);
  b->depth = 1;
  return 0;
}

// Frees the mutex (already unlinked from its owner) and wakes sleepers.
void give_up(vmutex_body* b, bool wake_all) {
  if (light_owners()) {
    b->owner.store(nullptr, std::memory_order_release);
    pal_light_barrier();
  } else {
    b->owner.store(nullptr, std::memory_order_seq_cst);
  }
  if (b->sleepers.load(std::memory_order_seq_cst) == 0) return;
  // A sleeper holds the lock from its last look at the owner until it sleeps.
  { std::lock_guard g(b->lock); }
  if (wake_all)
    b->waiters.notify_all();
  else
    b->waiters.notify_one();
}

void mutex_destroy(vhandle h) {
  vmutex_body* b = vobj_body<vmutex_body>(h);
  if (vthread* owner = b->owner.load(std::memory_order_acquire)) {
    if (owner != vthread_self()) {
      // Its holder's list still links it; the holder frees it at its end.
      if (b->orphan.exchange(kOrphanDead, std::memory_order_acq_rel) != kOrphanUnlinked) return;
    } else {
      vlist_unlink(&b->held);
    }
  }
  vobj_free<vmutex_body>(h);
}

// The calling thread t drops a mutex that died while t held it.
void drop_orphan(vhandle h) {
  vmutex_body* b = vobj_body<vmutex_body>(h);
  if (b->orphan.exchange(kOrphanUnlinked, std::memory_order_acq_rel) == kOrphanDead) vobj_free<vmutex_body>(h);
}

// ---- vcond --------------------------------------------------------------

// A waiter of a vcond: one per thread, since a thread waits on one
// condition at a time. A signal unlinks the waiter and posts its own
// semaphore, so a wake-up always reaches the thread it was meant for: no
// later waiter can take it. queued and link change only under the
// condition's list lock.
struct cond_waiter {
  vlist link;
  bool queued = false;
  pal_sema sema;
  cond_waiter() { vlist_init(&link); }
};
thread_local cond_waiter t_waiter;

struct vcond_body {
  void* lock_fn = nullptr;          // always 0: bound to a vmutex
  vhandle mutex = nullptr;          // counted reference
  std::atomic<int64_t> waiters{0};  // queued waiters: lets a signal without any skip the list lock
  pal_spin list_lock;               // guards queue and the queued waiters' fields
  vlist queue;                      // cond_waiter::link, in arrival order
};

void cond_destroy(vhandle h) {
  vcond_body* b = vobj_body<vcond_body>(h);
  vobj_release(b->mutex);
  vobj_free<vcond_body>(h);
}

// Takes the calling thread's waiter off b's queue. When a signal took it
// off first, the wake-up it posted (under the list lock, so it is there) is
// consumed, so that it does not end a later wait early.
void leave_queue(vcond_body* b) {
  cond_waiter& w = t_waiter;
  std::lock_guard g(b->list_lock);
  if (w.queued) {
    vlist_unlink(&w.link);
    w.queued = false;
    b->waiters.fetch_sub(1, std::memory_order_relaxed);
  } else {
    w.sema.try_wait();
  }
}

// ---- vrwlock ------------------------------------------------------------

struct rw_entry {
  vlist link;                // in the thread's shared-hold list
  vthread* thread = nullptr; // 0 when the entry is free
  uint32_t depth = 0;
  vhandle lock = nullptr;    // the vrwlock this entry belongs to
};

constexpr size_t kEntryChunk = 4;

struct vrwlock_body {
  vlist exclusive_link;       // in the exclusive owner's list
  vthread* owner = nullptr;   // exclusive owner
  uint32_t depth = 0;         // exclusive recursion count
  uint32_t waiting_writers = 0;
  uint8_t prefer_readers = 0; // always 0: writers preferred
  // Shared entries, in chunks of four so that their addresses never move
  // (they are linked into thread lists).
  std::vector<std::unique_ptr<rw_entry[]>> chunks;
  uint32_t waiting_readers = 0;
  int32_t state = 0;          // -1 exclusive, 0 free, n readers
  pal_lock lock;
  pal_cond readers;
  pal_cond writers;

  template <class F>
  rw_entry* find(F&& pred) {
    for (auto& c : chunks)
      for (size_t i = 0; i < kEntryChunk; ++i)
        if (pred(c[i])) return &c[i];
    return nullptr;
  }
  rw_entry* entry_of(vthread* t) {
    return find([t](const rw_entry& x) { return x.thread == t; });
  }
};

void rwlock_destroy(vhandle h) {
  vrwlock_body* b = vobj_body<vrwlock_body>(h);
  if (b->owner) {
    std::lock_guard r(b->owner->lists_lock);
    vlist_unlink(&b->exclusive_link);
  }
  for (auto& c : b->chunks)
    for (size_t i = 0; i < kEntryChunk; ++i)
      if (vthread* t = c[i].thread) {
        std::lock_guard r(t->lists_lock);
        vlist_unlink(&c[i].link);
      }
  vobj_free<vrwlock_body>(h);
}

template <class Body>
verr_t make(vobj_destroy_fn destroy, vhandle* out, vhandle& h) {
  if (!out) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  h = vobj_make<Body>(destroy);
  return h ? 0 : VERR_NOMEM;
}

// Repeats pick() under t's list lock until the list is empty; each picked
// object is retained, released from t by drop(handle) outside the list lock,
// then released. An object that is already dying is unlinked and handed to
// dead(handle).
template <class Pick, class Drop, class Dead>
void release_each(vthread* t, vlist* list, Pick pick, Drop drop, Dead dead) {
  for (;;) {
    vhandle h;
    vlist* node;
    {
      std::lock_guard r(t->lists_lock);
      if (vlist_empty(list)) return;
      node = list->next;
      h = pick(node);
      if (!vobj_retain(h)) {
        vlist_unlink(node);
        dead(h);
        continue;
      }
    }
    drop(h);
    {
      std::lock_guard r(t->lists_lock);
      if (list->next == node) vlist_unlink(node);  // not released by drop
    }
    vobj_release(h);
  }
}

}  // namespace

// ---- vmutex ---------------------------------------------------------------

verr_t vmutex_create(vhandle* out) {
  vhandle h;
  if (verr_t rc = make<vmutex_body>(mutex_destroy, out, h); rc != 0) return rc;
  vlist_init(&vobj_body<vmutex_body>(h)->held);
  *out = h;
  return 0;
}

verr_t vmutex_lock(vhandle m, uint32_t timeout) {
  if (!vobj_valid(m, mutex_destroy)) return VERR_INVAL;
  vthread* me = vthread_self();
  if (!me) return VERR_NOMEM;
  vmutex_body* b = vobj_body<vmutex_body>(m);
  if (b->owner.load(std::memory_order_relaxed) == me) {
    if (b->depth == UINT32_MAX) return VERR_RANGE;
    ++b->depth;
    return 0;
  }
  if (try_take(b, me)) return taken(b, me);
  if (timeout == 0) return VERR_PENDING;
  if (b->spin.poll([b, me] { return !b->owner.load(std::memory_order_relaxed) && try_take(b, me); }))
    return taken(b, me);
  vwait_clock clock(timeout);
  verr_t rc = 0;
  {
    std::lock_guard g(b->lock);
    b->sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (light_owners()) pal_heavy_barrier();
    for (;;) {
      if (try_take(b, me)) break;
      uint32_t ms;
      if (!clock.next(&ms)) {
        rc = VERR_TIMEOUT;
        break;
      }
      b->waiters.wait_ms(b->lock, ms);
    }
    b->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  return rc == 0 ? taken(b, me) : rc;
}

verr_t vmutex_unlock(vhandle m) {
  if (!vobj_valid(m, mutex_destroy)) return VERR_INVAL;
  vthread* me = vthread_self();
  vmutex_body* b = vobj_body<vmutex_body>(m);
  if (!me || b->owner.load(std::memory_order_relaxed) != me) return VERR_NOTOWNER;
  if (--b->depth > 0) return 0;
  vlist_unlink(&b->held);
  give_up(b, false);
  return 0;
}

vhandle vmutex_static::get() {
  if (vhandle h = h_.load(std::memory_order_acquire)) return h;
  vhandle made = nullptr;
  verr_t rc;
  // -1 only while another thread runs the runtime's initialisation.
  while ((rc = vmutex_create(&made)) == VERR_PENDING) pal_yield();
  if (rc != 0) return nullptr;
  vhandle expected = nullptr;
  if (h_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  vobj_release(made);  // another thread was first
  return expected;
}

// ---- vcond ----------------------------------------------------------------

verr_t vcond_create(vhandle m, vhandle* out) {
  if (!vobj_valid(m, mutex_destroy) || !out) return VERR_INVAL;
  vhandle h;
  if (verr_t rc = make<vcond_body>(cond_destroy, out, h); rc != 0) return rc;
  if (!vobj_retain(m)) {
    vobj_release(h);
    return VERR_INVAL;
  }
  vobj_body<vcond_body>(h)->mutex = m;
  vlist_init(&vobj_body<vcond_body>(h)->queue);
  *out = h;
  return 0;
}

verr_t vcond_arm(vhandle c) {
  if (!vobj_valid(c, cond_destroy)) return VERR_INVAL;
  vcond_body* b = vobj_body<vcond_body>(c);
  cond_waiter& w = t_waiter;
  std::lock_guard g(b->list_lock);
  vlist_push_back(&b->queue, &w.link);
  w.queued = true;
  // Sequentially consistent: pairs with a signaller's look at the count.
  b->waiters.fetch_add(1, std::memory_order_seq_cst);
  return 0;
}

void vcond_disarm(vhandle c) {
  if (vobj_valid(c, cond_destroy)) leave_queue(vobj_body<vcond_body>(c));
}

verr_t vcond_wait_armed(vhandle c, uint32_t timeout, uint32_t* start, bool holds_mutex) {
  if (!vobj_valid(c, cond_destroy)) return VERR_INVAL;
  vcond_body* b = vobj_body<vcond_body>(c);
  if (holds_mutex) {
    if (verr_t rc = vmutex_unlock(b->mutex); rc != 0) {
      leave_queue(b);
      return rc;
    }
  }
  if (timeout == 0) {
    leave_queue(b);
  } else {
    if (start && timeout != VTIMEOUT_INFINITE) *start = static_cast<uint32_t>(vtick());
    const uint32_t ms = timeout == VTIMEOUT_INFINITE ? UINT32_MAX : vtick_to_ms(timeout);
    t_waiter.sema.wait_ms(ms);
    // Also after a wake-up: taking the list lock orders the signaller's
    // change of this waiter before its next arming (the semaphore alone
    // does not show that order to every checker); every post has one taker,
    // so there is nothing left to take then.
    leave_queue(b);
  }
  return holds_mutex ? vmutex_lock(b->mutex, VTIMEOUT_INFINITE) : 0;
}

verr_t vcond_wait(vhandle c, uint32_t timeout, uint32_t* start) {
  if (!vobj_valid(c, cond_destroy)) return VERR_INVAL;
  vcond_arm(c);
  return vcond_wait_armed(c, timeout, start, true);
}

verr_t vcond_signal(vhandle c, int32_t n) {
  if (!vobj_valid(c, cond_destroy)) return VERR_INVAL;
  vcond_body* b = vobj_body<vcond_body>(c);
  if (b->waiters.load(std::memory_order_seq_cst) == 0) return 0;
  std::lock_guard g(b->list_lock);
  for (int64_t i = 0; (n < 0 || i < n) && !vlist_empty(&b->queue); ++i) {
    cond_waiter* w = vlist_entry(b->queue.next, &cond_waiter::link);
    vlist_unlink(&w->link);
    w->queued = false;
    b->waiters.fetch_sub(1, std::memory_order_relaxed);
    w->sema.post();
  }
  return 0;
}

// ---- vrwlock --------------------------------------------------------------

verr_t vrwlock_create(vhandle* out) {
  vhandle h;
  if (verr_t rc = make<vrwlock_body>(rwlock_destroy, out, h); rc != 0) return rc;
  vlist_init(&vobj_body<vrwlock_body>(h)->exclusive_link);
  *out = h;
  return 0;
}

verr_t vrwlock_read(vhandle l) {
  if (!vobj_valid(l, rwlock_destroy)) return VERR_INVAL;
  vthread* me = vthread_self();
  if (!me) return VERR_NOMEM;
  vrwlock_body* b = vobj_body<vrwlock_body>(l);
  std::lock_guard g(b->lock);
  // A thread that already reads takes another level at once: waiting behind
  // a writer would wait for itself.
  if (rw_entry* e = b->entry_of(me)) {
    if (e->depth == UINT32_MAX) return VERR_RANGE;
    ++e->depth;
    return 0;
  }
  // Nor can the exclusive holder wait for its own release.
  if (b->state == -1 && b->owner == me) return VERR_DEADLOCK;
  while (b->state == -1 || b->waiting_writers > 0) {
    ++b->waiting_readers;
    b->readers.wait(b->lock);
    --b->waiting_readers;
  }
  rw_entry* e = b->find([](const rw_entry& x) { return x.thread == nullptr; });
  if (!e) {
    auto chunk = std::unique_ptr<rw_entry[]>(new (std::nothrow) rw_entry[kEntryChunk]);
    if (!chunk) return VERR_NOMEM;
    for (size_t i = 0; i < kEntryChunk; ++i) {
      vlist_init(&chunk[i].link);
      chunk[i].lock = l;
    }
    e = &chunk[0];
    b->chunks.push_back(std::move(chunk));
  }
  {
    std::lock_guard r(me->lists_lock);
    vlist_push_back(&me->shared_holds, &e->link);
  }
  e->thread = me;
  e->depth = 1;
  ++b->state;
  return 0;
}

verr_t vrwlock_write(vhandle l) {
  if (!vobj_valid(l, rwlock_destroy)) return VERR_INVAL;
  vthread* me = vthread_self();
  if (!me) return VERR_NOMEM;
  vrwlock_body* b = vobj_body<vrwlock_body>(l);
  std::lock_guard g(b->lock);
  for (;;) {
    if (b->state == -1 && b->owner == me) {
      if (b->depth == UINT32_MAX) return VERR_RANGE;
      ++b->depth;
      return 0;
    }
    if (b->state == 0) {
      {
        std::lock_guard r(me->lists_lock);
        vlist_push_back(&me->exclusive_holds, &b->exclusive_link);
      }
      b->state = -1;
      b->owner = me;
      b->depth = 1;
      return 0;
    }
    // A reader cannot wait for the readers to leave: it is one of them.
    if (b->state > 0 && b->entry_of(me)) return VERR_DEADLOCK;
    ++b->waiting_writers;
    b->writers.wait(b->lock);
    --b->waiting_writers;
  }
}

verr_t vrwlock_unlock(vhandle l) {
  if (!vobj_valid(l, rwlock_destroy)) return VERR_INVAL;
  vthread* me = vthread_self();
  if (!me) return VERR_NOTOWNER;
  vrwlock_body* b = vobj_body<vrwlock_body>(l);
  std::lock_guard g(b->lock);
  if (b->state == -1) {
    if (b->owner != me) return VERR_NOTOWNER;
    if (--b->depth > 0) return VERR_PENDING;
    {
      std::lock_guard r(me->lists_lock);
      vlist_unlink(&b->exclusive_link);
    }
    b->state = 0;
    b->owner = nullptr;
  } else if (b->state > 0) {
    rw_entry* e = b->entry_of(me);
    if (!e) return VERR_NOTOWNER;
    if (--e->depth > 0) return VERR_PENDING;
    {
      std::lock_guard r(me->lists_lock);
      vlist_unlink(&e->link);
    }
    e->thread = nullptr;
    --b->state;
  } else {
    return VERR_NOTOWNER;
  }
  // Signalled under the lock: the waiter counts must match who is woken.
  if (b->waiting_writers > 0) {
    if (b->state == 0) b->writers.notify_one();
  } else if (b->waiting_readers > 0) {
    b->readers.notify_all();
  }
  return 0;
}

// ---- thread end -------------------------------------------------------------

void vsync_release_thread_locks(vthread* t) {
  release_each(
      t, &t->held_mutexes,
      [](vlist* node) { return vobj_handle_of(vlist_entry(node, &vmutex_body::held)); },
      [t](vhandle h) {
        vmutex_body* b = vobj_body<vmutex_body>(h);
        if (b->owner.load(std::memory_order_relaxed) != t) return;
        vlist_unlink(&b->held);
        b->depth = 0;
        give_up(b, true);
      },
      drop_orphan);
  auto unlock_all = [](vhandle h) {
    while (vrwlock_unlock(h) == VERR_PENDING) {
    }
  };
  auto nothing = [](vhandle) {};
  release_each(
      t, &t->exclusive_holds,
      [](vlist* node) { return vobj_handle_of(vlist_entry(node, &vrwlock_body::exclusive_link)); },
      unlock_all, nothing);
  release_each(
      t, &t->shared_holds, [](vlist* node) { return vlist_entry(node, &rw_entry::link)->lock; },
      unlock_all, nothing);
}
