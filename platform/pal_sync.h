// Operating-system locks, condition variables and semaphores for the
// framework's primitives. Times are in milliseconds on the monotonic clock.
// pal_lock spins briefly before sleeping; pal_rlock may be re-entered by its
// holder. Neither is copyable; both are usable as BasicLockable.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

class pal_lock {
 public:
  pal_lock();
  ~pal_lock();
  pal_lock(const pal_lock&) = delete;
  pal_lock& operator=(const pal_lock&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  pthread_mutex_t* native() { return &m_; }

 protected:
  explicit pal_lock(bool recursive);
  pthread_mutex_t m_;
};

class pal_rlock : public pal_lock {
 public:
  pal_rlock() : pal_lock(true) {}
};

// Waits take the lock held once by the caller (a re-entered pal_rlock would
// stay held while waiting).
class pal_cond {
 public:
  pal_cond();
  ~pal_cond();
  pal_cond(const pal_cond&) = delete;
  pal_cond& operator=(const pal_cond&) = delete;
  void wait(pal_lock& l) { pthread_cond_wait(&c_, l.native()); }
  // Waits at most ms milliseconds (UINT32_MAX: without limit). False when the
  // time ran out.
  bool wait_ms(pal_lock& l, uint32_t ms);
  void notify_one() { pthread_cond_signal(&c_); }
  void notify_all() { pthread_cond_broadcast(&c_); }

 private:
  pthread_cond_t c_;
};

class pal_sema {
 public:
  pal_sema();
  ~pal_sema();
  pal_sema(const pal_sema&) = delete;
  pal_sema& operator=(const pal_sema&) = delete;
  // True when a unit was taken within ms milliseconds (UINT32_MAX: no limit).
  bool wait_ms(uint32_t ms);
  void post() { sem_post(&s_); }

 private:
  sem_t s_;
};
