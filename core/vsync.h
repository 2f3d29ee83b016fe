// Locks: the recursive lock vmutex with time-outs, the condition vcond bound
// to a vmutex, and the shared/exclusive lock vrwlock with writers preferred.
//
// Ownership is recorded in the holder's vthread record (every calling thread
// has one, see vthread_self), so a thread that ends while holding locks has
// them released for it. Locks and waits work alike on every thread; the one
// extra code, -19, comes when a thread's record cannot be made. Every handle
// is checked first (-57 when invalid).
// Lock order: a primitive's own lock, then the list lock of the thread whose
// lists change.
//
// Also here, for the queues: two-phase condition waits for state that other
// threads change without the lock, the wait loop with the framework's
// time-out rules, and an adaptive polling budget.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "core/vruntime.h"
#include "core/vthread.h"

// 0 with a new mutex in out; -57 no out; vruntime_init's code; -19.
verr_t vmutex_create(vhandle* out);
// 0 locked; -57; -1 held elsewhere and timeout 0; -3 timed out; -25 the
// recursion count is at its maximum; -19 no record for the caller.
verr_t vmutex_lock(vhandle m, uint32_t timeout);
// 0; -57; -26 the caller is not the owner. Each lock needs one unlock.
verr_t vmutex_unlock(vhandle m);

// Holds a vmutex for a scope, taken without limit. When the lock fails the
// scope goes on unlocked and rc() says why.
class vmutex_hold {
 public:
  explicit vmutex_hold(vhandle m) : m_(m), rc_(vmutex_lock(m, VTIMEOUT_INFINITE)) {}
  ~vmutex_hold() { unlock(); }
  vmutex_hold(const vmutex_hold&) = delete;
  vmutex_hold& operator=(const vmutex_hold&) = delete;
  verr_t rc() const { return rc_; }
  bool locked() const { return rc_ == 0; }
  // Releases the lock early (once).
  void unlock() {
    if (rc_ == 0) vmutex_unlock(m_);
    rc_ = VERR_NOTOWNER;
  }

 private:
  vhandle m_;
  verr_t rc_;
};

// A process-wide vmutex for module state, made on first use and never freed
// (threads may still use it while the process exits). Constant-initialised,
// so it may be used from any static initialiser. get() is none only when
// memory runs out; locking none then fails with -57.
class vmutex_static {
 public:
  constexpr vmutex_static() = default;
  vmutex_static(const vmutex_static&) = delete;
  vmutex_static& operator=(const vmutex_static&) = delete;
  vhandle get();

 private:
  std::atomic<vhandle> h_{nullptr};
};

// 0 with a condition bound to mutex m (holding a reference to it) in out;
// -57 invalid mutex or no out; vruntime_init's code; -19.
verr_t vcond_create(vhandle m, vhandle* out);
// Unlocks the bound mutex, waits for a signal or the time-out, locks it again
// without limit. Returns the re-lock result (0), -57, or the unlock's code
// (-26 when the caller did not hold the mutex). A time-out is not reported:
// callers loop on their own predicate. start, when given, receives the tick
// at which a bounded wait began.
verr_t vcond_wait(vhandle c, uint32_t timeout, uint32_t* start);
// Wakes up to n waiters; n < 0 wakes all current waiters. 0 or -57.
verr_t vcond_signal(vhandle c, int32_t n);

// Two-phase waits, for predicates that other threads change without the
// bound mutex (lock-free puts). vcond_arm counts the caller as a waiter, so a
// vcond_signal from then on is not lost; after a last look at its predicate
// the caller either withdraws with vcond_disarm or sleeps with
// vcond_wait_armed. A signal wakes the longest-armed waiters and only them
// (a thread that arms later cannot take their wake-up), so a waiter may
// sleep without limit; waiters still recheck their predicate on waking.
// A thread is armed on one condition at a time.
verr_t vcond_arm(vhandle c);
void vcond_disarm(vhandle c);
// vcond_wait for a caller that armed c. With holds_mutex false the caller
// does not hold the bound mutex and it is left alone.
verr_t vcond_wait_armed(vhandle c, uint32_t timeout, uint32_t* start, bool holds_mutex);

// Adaptive busy-wait budget for a thread that polls before it sleeps. The
// poll looks at its predicate with growing pauses between looks (so a thread
// that waits for another's next item does not keep pulling that item's cache
// line away while it is being written), up to a budget of pauses that
// doubles after a poll that succeeded and halves after one that did not: the
// polling stops costing processor time when the partner thread is not
// running (a loaded machine) and pays off when it is.
class vspin_budget {
 public:
  // Polls ready() until it holds or the budget is spent. Call it only after
  // a first look found nothing. True when ready() held.
  template <class Ready>
  bool poll(Ready&& ready) {
    const uint32_t limit = limit_.load(std::memory_order_relaxed);
    uint32_t spent = 0;
    uint32_t step = 1;
    bool ok;
    while (!(ok = ready()) && spent < limit) {
      for (uint32_t i = 0; i < step; ++i) pal_cpu_relax();
      spent += step;
      step = std::min(step * 2, kMaxStep);
    }
    limit_.store(ok ? std::min(kMax, limit * 2) : std::max(kMin, limit / 2), std::memory_order_relaxed);
    return ok;
  }

 private:
  static constexpr uint32_t kMin = 8;      // pauses
  static constexpr uint32_t kMax = 256;    // pauses (some microseconds)
  static constexpr uint32_t kMaxStep = 32;
  std::atomic<uint32_t> limit_{128};
};

// Waits on condition c until ready() holds. The caller holds c's mutex
// unless holds_mutex is false. 0 ready; -1 not ready and timeout 0; -3 the
// bounded time is spent; -16 the caller has a stop request (looked at before
// each sleep and after each wake; a stop request signals the condition the
// thread sleeps on, so the sleep lasts until a signal or the time-out and
// nothing polls). The time-out counts from the first sleep; later sleeps
// wait for the remainder. ready() is asked once more after the caller is
// armed, so a signal sent after a change that this last look missed still
// wakes it: predicates read lock-free state with sequentially consistent
// loads. light_putters: the threads that change the state order their
// change before their signal with pal_light_barrier() only, so the wait pays
// pal_heavy_barrier() before its last look.
template <class Ready>
verr_t vcond_wait_until(vhandle c, uint32_t timeout, Ready&& ready, bool holds_mutex = true,
                        bool light_putters = false) {
  vwait_clock clock(timeout);
  for (;;) {
    if (ready()) return 0;
    if (timeout == 0) return VERR_PENDING;
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
    uint32_t ticks;
    if (!clock.next_ticks(&ticks)) return VERR_TIMEOUT;
    if (verr_t rc = vcond_arm(c); rc != 0) return rc;
    const bool stop = vthread_sleeping_on(c);
    if (light_putters) pal_heavy_barrier();
    const bool ready_now = ready();
    if (ready_now || stop) {
      vthread_sleeping_on(nullptr);
      vcond_disarm(c);
      return ready_now ? 0 : VERR_INTERRUPTED;
    }
    vcond_wait_armed(c, ticks, nullptr, holds_mutex);
    vthread_sleeping_on(nullptr);
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
  }
}

// 0 with a new lock in out; -57; vruntime_init's code; -19.
verr_t vrwlock_create(vhandle* out);
// Take the lock shared / exclusive, waiting without limit. 0; -57; -25 the
// caller's recursion count is at its maximum; -19 (shared entry table); -12
// when the caller would wait for itself (shared while it holds the lock
// exclusively, exclusive while it holds it shared). A new reader waits while
// a writer waits; a thread that already holds the lock shared takes it again
// at once.
verr_t vrwlock_read(vhandle l);
verr_t vrwlock_write(vhandle l);
// 0 the caller's last hold is released; -1 one level released, the caller
// still holds it; -26 the caller holds nothing; -57.
verr_t vrwlock_unlock(vhandle l);

// Releases every lock thread t still holds; t must be the calling thread and
// ending.
void vsync_release_thread_locks(vthread* t);
