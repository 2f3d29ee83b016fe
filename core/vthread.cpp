#include "core/vthread.h"

#include <algorithm>
#include <cstring>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "platform/pal_thread.h"

namespace {

thread_local vthread* tls_record = nullptr;
// The error slot while the thread has no record.
thread_local verr_t tls_error = 0;
// Longest uninterrupted sleep of a join on a framework thread.
constexpr uint32_t kStopPollMs = 10;
std::atomic<bool> boot_done{false};

void thread_destroy(vhandle h) { vobj_free<vthread>(h); }

// Runs start-up once per process: the first framework thread that finds it
// not yet done and can take the busy counter runs it; a failure leaves it to
// the next thread.
void boot_once() {
  if (boot_done.load(std::memory_order_acquire)) return;
  if (!vruntime_busy_take()) return;
  if (!boot_done.load(std::memory_order_acquire) && vruntime_boot() == 0)
    boot_done.store(true, std::memory_order_release);
  vruntime_busy_give();
}

void apply_priority(vthread* t) {
  const int level = vthread_priority_level(t->priority);
  if (pal_thread_set_priority(t->tid, level) || t->priority != 0) return;
  const int actual = pal_thread_get_priority(t->tid);
  if (actual >= 0) t->priority = static_cast<uint8_t>(5 * actual + 1);
}

void init_record(vthread* t, const char* name) {
  vlist_init(&t->held_mutexes);
  vlist_init(&t->shared_holds);
  vlist_init(&t->exclusive_holds);
  std::strncpy(t->name, name && *name ? name : "unknown", sizeof t->name - 1);
}

// The end of the calling thread t: its locks are released, joiners wake, and
// the thread's own reference goes. From here on the thread has no record.
void finish(vthread* t, void* result) {
  vsync_release_thread_locks(t);
  {
    std::lock_guard g(t->lock);
    t->result = result;
    t->flags.store(0, std::memory_order_relaxed);
    t->finished = true;
  }
  t->finished_cond.notify_all();
  tls_error = t->error;
  tls_record = nullptr;
  vobj_release(vthread_handle(t));
}

void* thread_start(void* p) {
  auto* t = static_cast<vthread*>(p);
  tls_record = t;
  t->tid = pal_thread_id();
  pal_thread_set_name(t->name);
  apply_priority(t);
  boot_once();
  finish(t, t->fn(t->arg));
  return nullptr;
}

// Ends an adopted record when its thread ends (see pal_thread_end_hook).
void end_adopted(void* p) {
  auto* t = static_cast<vthread*>(p);
  tls_record = t;  // still the caller's while its locks are released
  finish(t, nullptr);
}

pal_thread_end_hook& end_hook() {
  static auto* hook = new pal_thread_end_hook(end_adopted);  // outlives every thread
  return *hook;
}

// Gives the calling thread, which the framework did not start, a record.
[[gnu::noinline]] vthread* adopt() {
  vhandle h = vobj_make<vthread>(thread_destroy);
  if (!h) return nullptr;
  vthread* t = vthread_record(h);
  init_record(t, nullptr);
  t->foreign = true;
  t->tid = pal_thread_id();
  t->error = tls_error;
  if (!end_hook().set(t)) {
    vobj_free<vthread>(h);
    return nullptr;
  }
  tls_record = t;
  return t;
}

}  // namespace

vthread* vthread_self() {
  if (vthread* t = tls_record) [[likely]]
    return t;
  return adopt();
}

vhandle vthread_current() {
  vthread* t = vthread_self();
  return t ? vthread_handle(t) : nullptr;
}

verr_t& vthread_error_slot() { return tls_record ? tls_record->error : tls_error; }

bool vthread_valid(vhandle h) { return vobj_valid(h, thread_destroy); }

int vthread_priority_level(uint8_t priority) {
  return priority == 0 ? 0 : std::min((priority - 1) / 5, 6);
}

verr_t vthread_create(vhandle* out, vthread_fn fn, void* arg, uint32_t stack_size, uint32_t period,
                      uint8_t priority, const char* name) {
  if (!fn) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<vthread>(thread_destroy);
  if (!h) return VERR_NOMEM;
  vthread* t = vthread_record(h);
  init_record(t, name);
  t->fn = fn;
  t->arg = arg;
  t->priority = std::min(priority, VTHREAD_PRIORITY_MAX);
  t->period = period;
  if (out) {
    vobj_retain(h);
    *out = h;
  }
  if (!pal_thread_start(thread_start, t, stack_size)) {
    if (out) {
      vobj_release(h);
      *out = nullptr;
    }
    vobj_release(h);
    return VERR_SYSTEM;
  }
  return 0;
}

verr_t vthread_join(vhandle h) {
  if (!vthread_valid(h)) return VERR_INVAL;
  vthread* t = vthread_record(h);
  if (t == tls_record) return VERR_DEADLOCK;
  if (!vobj_retain(h)) return VERR_INVAL;
  vobj_ref hold(h);
  std::lock_guard g(t->lock);
  while (!t->finished) {
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
    // A stop request wakes only the caller's own record, so a framework
    // thread waits in slices and looks at its stop bits between them.
    if (tls_record)
      t->finished_cond.wait_ms(t->lock, kStopPollMs);
    else
      t->finished_cond.wait(t->lock);
  }
  return 0;
}

void* vthread_result(vhandle h) {
  if (!vthread_valid(h)) return nullptr;
  vthread* t = vthread_record(h);
  std::lock_guard g(t->lock);
  return t->finished ? t->result : nullptr;
}

bool vthread_sleeping_on(vhandle cond) {
  if (!tls_record) return false;
  tls_record->sleeps_on.exchange(cond, std::memory_order_seq_cst);
  return (tls_record->flags.load(std::memory_order_seq_cst) & VTHREAD_STOP_MASK) != 0;
}

bool vthread_stop_requested() {
  return tls_record && (tls_record->flags.load(std::memory_order_acquire) & VTHREAD_STOP_MASK) != 0;
}

verr_t vthread_wait(uint32_t timeout) {
  vthread* t = tls_record;
  if (!t || t->foreign) return VERR_ACCESS;
  vwait_clock clock(timeout);
  std::lock_guard g(t->lock);
  while (!(t->flags.load(std::memory_order_acquire) & VTHREAD_WAKE)) {
    if (timeout == 0) return VERR_PENDING;
    // A stop requested before the wait would otherwise sleep the whole time.
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
    uint32_t ms;
    if (!clock.next(&ms)) return VERR_TIMEOUT;
    t->wake_cond.wait_ms(t->lock, ms);
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
  }
  t->flags.fetch_and(~VTHREAD_WAKE, std::memory_order_acq_rel);
  return 0;
}

static verr_t set_flags_and_wake(vhandle h, uint32_t bits) {
  // The record must outlive the wake-up even if the thread ends meanwhile.
  if (!vthread_valid(h) || !vobj_retain(h)) return VERR_INVAL;
  vobj_ref hold(h);
  vthread* t = vthread_record(h);
  {
    std::lock_guard g(t->lock);
    t->flags.fetch_or(bits, std::memory_order_seq_cst);
  }
  t->wake_cond.notify_all();
  if (bits & VTHREAD_STOP_MASK) {
    // Pairs with vthread_sleeping_on (all sequentially consistent): either
    // the sleeper sees the bits before it sleeps, or this sees its
    // condition and wakes it.
    if (vhandle c = t->sleeps_on.load(std::memory_order_seq_cst)) vcond_signal(c, -1);
  }
  return 0;
}

verr_t vthread_wake(vhandle h) { return set_flags_and_wake(h, VTHREAD_WAKE); }

verr_t vthread_request_stop(vhandle h, uint32_t bits) {
  bits &= VTHREAD_STOP_MASK;
  if (!bits) return VERR_INVAL;
  return set_flags_and_wake(h, bits);
}
