// Operating-system locks, condition variables and semaphores for the
// framework's primitives. Times are in milliseconds on the monotonic clock.
// pal_lock spins briefly before sleeping; pal_rlock may be re-entered by its
// holder; pal_spin is a tiny lock for a few instructions' worth of work that
// never sleeps in the kernel. None is copyable; all are BasicLockable.
#pragma once
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

// A hint to the processor inside a busy-wait loop.
inline void pal_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Gives the processor to another runnable thread.
inline void pal_yield() { sched_yield(); }

// Asymmetric ordering of a store followed by a load (the two halves of a
// "did you see me / did I see you" handshake). The frequent side stores,
// calls pal_light_barrier() (a compiler barrier only) and loads; the rare
// side stores, calls pal_heavy_barrier() and loads. pal_heavy_barrier() makes
// every other running thread of the process pass a full memory barrier, so
// either the rare side sees the frequent side's store or the frequent side
// sees the rare side's. When the system cannot do that, pal_heavy_barrier()
// returns false and the frequent side must use sequentially consistent
// operations instead (pal_heavy_barrier_available() says which).
inline void pal_light_barrier() { asm volatile("" ::: "memory"); }
bool pal_heavy_barrier();
bool pal_heavy_barrier_available();

// Busy-waiting lock for very short sections (a few list links). Spins, then
// yields the processor while the holder runs.
class pal_spin {
 public:
  pal_spin() = default;
  pal_spin(const pal_spin&) = delete;
  pal_spin& operator=(const pal_spin&) = delete;
  void lock() {
    unsigned spins = 0;
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) {
        if (++spins < 64)
          pal_cpu_relax();
        else
          pal_yield();
      }
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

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
  bool try_wait() { return sem_trywait(&s_) == 0; }
  void post() { sem_post(&s_); }

 private:
  sem_t s_;
};
