/*
 * Sets up the runtime once and keeps a clock of 100-microsecond ticks counted from that set-up.
 * vwait_clock turns a bounded time-out into a whole first wait and then the remainder on later
 * waits.
 */
#include "core/vruntime.h"

#include "platform/pal_sync.h"
#include "platform/pal_time.h"

namespace {
std::atomic<bool> initialised{false};
std::atomic<int> busy{0};
std::atomic<int64_t> base_ns{0};
}  // namespace

bool vruntime_busy_take() {
  // fetch_add returns the earlier value, so only a caller that found 0 holds the counter; any
  // other caller undoes its increment at once.
  if (busy.fetch_add(1, std::memory_order_acq_rel) == 0) return true;
  busy.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void vruntime_busy_give() { busy.fetch_sub(1, std::memory_order_acq_rel); }

verr_t vruntime_init() {
  if (initialised.load(std::memory_order_acquire)) return 0;
  if (!vruntime_busy_take()) return VERR_PENDING;
  const int64_t now = pal_monotonic_ns();
  // A zero reading counts as an unreadable clock; the counter is given back so a later call can
  // try again.
  if (now == 0) {
    vruntime_busy_give();
    return VERR_SYSTEM;
  }
  base_ns.store(now, std::memory_order_relaxed);
  (void)vruntime_lock();
  // The heavy barrier registers itself on first use, which costs a wait of
  // some milliseconds once the process has a second thread and nothing
  // while it has one: the first framework call comes before any thread.
  (void)pal_heavy_barrier_available();
  initialised.store(true, std::memory_order_release);
  vruntime_busy_give();
  return 0;
}

std::recursive_mutex& vruntime_lock() {
  static auto* m = new std::recursive_mutex;  // outlives every thread
  return *m;
}

int64_t vtick() {
  const int64_t now = pal_monotonic_ns();
  if (now == 0) return 0;
  return (now - base_ns.load(std::memory_order_relaxed)) / 100000;
}

uint32_t vtick_to_ms(uint32_t t) {
  if (t == 0) return 0;
  // Short waits round up, so a nonzero tick wait never becomes 0 ms: 5 ticks give 1 ms, 25 give 2.
  if (t <= 10) return 1;
  return t / 10;
}

verr_t vsleep(uint32_t t) {
  if (t == 0) return 0;
  // Widened before the multiply, which would overflow 32 bits for larger tick counts.
  return pal_sleep_ns(static_cast<int64_t>(t) * 100000) ? 0 : VERR_SYSTEM;
}

bool vwait_clock::next(uint32_t* ms) {
  if (timeout_ == VTIMEOUT_INFINITE) {
    *ms = UINT32_MAX;
    return true;
  }
  if (!started_) {
    started_ = true;
    start_ = static_cast<uint32_t>(vtick());
    *ms = vtick_to_ms(timeout_);
    return true;
  }
  // The unsigned 32-bit difference stays right when the low tick bits wrap; with timeout 50 and 20
  // elapsed, the next wait is 30 ticks, 3 ms.
  const uint32_t elapsed = static_cast<uint32_t>(vtick()) - start_;
  if (elapsed >= timeout_) return false;
  *ms = vtick_to_ms(timeout_ - elapsed);
  return true;
}

bool vwait_clock::next_ticks(uint32_t* ticks) {
  if (timeout_ == VTIMEOUT_INFINITE) {
    *ticks = VTIMEOUT_INFINITE;
    return true;
  }
  if (!started_) {
    started_ = true;
    start_ = static_cast<uint32_t>(vtick());
    *ticks = timeout_;
    return true;
  }
  const uint32_t elapsed = static_cast<uint32_t>(vtick()) - start_;
  if (elapsed >= timeout_) return false;
  *ticks = timeout_ - elapsed;
  return true;
}
