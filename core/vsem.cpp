/*
 * A counting semaphore built from a vmutex and a vcond bound to it. The count changes only under
 * the mutex, a post signals the condition after unlocking, and waiters loop on the count.
 */
#include "core/vsem.h"

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vthread.h"

namespace {

struct vsem_body {
  vhandle lock = nullptr;  // vmutex
  vhandle cond = nullptr;  // vcond on lock
  uint32_t limit = 0;
  uint32_t count = 0;
};

void sem_destroy(vhandle h) {
  vsem_body* b = vobj_body<vsem_body>(h);
  vobj_release(b->cond);
  vobj_release(b->lock);
  vobj_free<vsem_body>(h);
}

vsem_body* body_of(vhandle h) { return vobj_valid(h, sem_destroy) ? vobj_body<vsem_body>(h) : nullptr; }

}  // namespace

verr_t vsem_create(uint32_t limit, vhandle* out) {
  if (!out) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<vsem_body>(sem_destroy);
  if (!h) return VERR_NOMEM;
  vobj_ref guard(h);
  vsem_body* b = vobj_body<vsem_body>(h);
  b->limit = limit;
  if (verr_t rc = vmutex_create(&b->lock); rc != 0) return rc;
  if (verr_t rc = vcond_create(b->lock, &b->cond); rc != 0) return rc;
  *out = guard.release();
  return 0;
}

verr_t vsem_post(vhandle sem, uint32_t n) {
  vsem_body* b = body_of(sem);
  if (!b) return VERR_INVAL;
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  const uint32_t old = b->count;
  // Compares with the room left instead of adding, so old + n cannot overflow; limit 5, count 3, n
  // 4 gives count 5 and rose 2.
  b->count = (b->limit - old < n) ? b->limit : old + n;
  const uint32_t rose = b->count - old;
  vmutex_unlock(b->lock);
  // Clamped because vcond_signal treats a negative count as wake all.
  if (rose) vcond_signal(b->cond, static_cast<int32_t>(rose > INT32_MAX ? INT32_MAX : rose));
  return 0;
}

verr_t vsem_wait(vhandle sem, uint32_t timeout) {
  vsem_body* b = body_of(sem);
  if (!b) return VERR_INVAL;
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  vwait_clock clock(timeout);
  verr_t rc = 0;
  // Rechecked after each wake, because a wait can end early or another waiter may take the unit
  // first.
  while (b->count == 0) {
    uint32_t ticks;
    if (timeout == 0) {
      rc = VERR_PENDING;
    } else if (!clock.next_ticks(&ticks)) {
      rc = VERR_TIMEOUT;
    } else {
      vcond_wait(b->cond, ticks, nullptr);
      if (vthread_stop_requested()) rc = VERR_INTERRUPTED;
    }
    if (rc != 0) break;
  }
  // The unit is taken only on success, still under the mutex.
  if (rc == 0) --b->count;
  vmutex_unlock(b->lock);
  return rc;
}
