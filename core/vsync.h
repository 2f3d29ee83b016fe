// Locks: the recursive lock vmutex with time-outs, the condition vcond bound
// to a vmutex, and the shared/exclusive lock vrwlock with writers preferred.
//
// Ownership is recorded in the holder's vthread record, so a thread that
// ends while holding locks has them released for it. Lock and unlock calls
// on a thread without a record return 0 and do nothing; vcond_signal works
// from any thread. Every handle is checked first (-57 when invalid).
// Lock order: a primitive's own lock, then the record lock of the thread
// whose lists change.
#pragma once
#include <algorithm>
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "core/vruntime.h"
#include "core/vthread.h"

// 0 with a new mutex in out; -57 no out; vruntime_init's code; -19.
verr_t vmutex_create(vhandle* out);
// 0 locked; -57; -1 held elsewhere and timeout 0; -3 timed out; -25 the
// recursion count is at its maximum.
verr_t vmutex_lock(vhandle m, uint32_t timeout);
// 0; -57; -26 the caller is not the owner. Each lock needs one unlock.
verr_t vmutex_unlock(vhandle m);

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

// Longest single sleep of a framework thread in vcond_wait_until: a stop
// request wakes only the thread's own record, so waits look at it this often.
constexpr uint32_t VSYNC_STOP_POLL_TICKS = 100;

// Waits on condition c, whose mutex the caller holds, until ready() holds.
// 0 ready; -1 not ready and timeout 0; -3 the bounded time is spent; -16 the
// caller has a stop request (looked at before each sleep and after each
// wake). The time-out counts from the first sleep; later sleeps wait for the
// remainder.
template <class Ready>
verr_t vcond_wait_until(vhandle c, uint32_t timeout, Ready&& ready) {
  vwait_clock clock(timeout);
  while (!ready()) {
    if (timeout == 0) return VERR_PENDING;
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
    uint32_t ticks;
    if (!clock.next_ticks(&ticks)) return VERR_TIMEOUT;
    vcond_wait(c, std::min(ticks, VSYNC_STOP_POLL_TICKS), nullptr);
    if (vthread_stop_requested()) return VERR_INTERRUPTED;
  }
  return 0;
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
