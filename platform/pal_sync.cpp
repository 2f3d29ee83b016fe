/*
 * Builds the locks, condition variable and semaphore on pthreads and POSIX semaphores, expressing
 * every timed wait as an absolute CLOCK_MONOTONIC deadline so wall-clock changes never stretch or
 * cut a wait; the heavy barrier uses the Linux membarrier call.
 */
#include "platform/pal_sync.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {
timespec deadline_after_ms(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and remainder are added separately: now 5 s 800 ms plus 1500 ms gives 6 s and 1300 ms,
  // carried to 7 s 300 ms; one carry suffices.
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
}  // namespace

pal_lock::pal_lock() : pal_lock(false) {}

pal_lock::pal_lock(bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &a);
  pthread_mutexattr_destroy(&a);
}

pal_lock::~pal_lock() { pthread_mutex_destroy(&m_); }

pal_cond::pal_cond() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Must match deadline_after_ms, whose deadlines are monotonic times, not wall-clock times.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&c_, &a);
  pthread_condattr_destroy(&a);
}

pal_cond::~pal_cond() { pthread_cond_destroy(&c_); }

bool pal_cond::wait_ms(pal_lock& l, uint32_t ms) {
  if (ms == UINT32_MAX) {
    wait(l);
    return true;
  }
  const timespec ts = deadline_after_ms(ms);
  return pthread_cond_timedwait(&c_, l.native(), &ts) != ETIMEDOUT;
}

pal_sema::pal_sema() { sem_init(&s_, 0, 0); }
pal_sema::~pal_sema() { sem_destroy(&s_); }

bool pal_sema::wait_ms(uint32_t ms) {
  if (try_wait()) return true;
  if (ms == UINT32_MAX) {
    while (sem_wait(&s_) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  const timespec ts = deadline_after_ms(ms);
  // An interrupted wait retries against the same absolute deadline; ETIMEDOUT returns false.
  while (sem_clockwait(&s_, CLOCK_MONOTONIC, &ts) != 0)
    if (errno != EINTR) return false;
  return true;
}

namespace {
// Registered once per process; false when the kernel lacks the command.
bool register_membarrier() {
  const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
}  // namespace

bool pal_heavy_barrier_available() {
  // The static runs query and registration once; the expedited command needs this registration
  // first.
  static const bool ok = register_membarrier();
  return ok;
}

bool pal_heavy_barrier() {
  return pal_heavy_barrier_available() && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
