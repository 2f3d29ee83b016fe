// One-time runtime initialisation, the tick clock and tick sleeps.
//
// A tick is 100 microseconds (10000 per second). Time-outs are unsigned
// 32-bit tick counts: 0 does not wait, VTIMEOUT_INFINITE waits without limit.
// Tick comparisons use the low 32 bits and unsigned differences.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/verr.h"

constexpr uint32_t VTIMEOUT_INFINITE = 0xFFFFFFFFu;
constexpr int64_t VTICKS_PER_SECOND = 10000;

// 0 when the runtime is ready, -1 while another thread initialises it, -23
// when the monotonic clock is unavailable. Constructors of runtime objects
// call it first and return its code unchanged.
verr_t vruntime_init();
// Ticks since vruntime_init (0 when the clock cannot be read).
int64_t vtick();
// Milliseconds for a system wait: 0 for 0, 1 for 1..10, t / 10 above.
uint32_t vtick_to_ms(uint32_t t);
// Sleeps t ticks. 0, or -23 when the system refuses.
verr_t vsleep(uint32_t t);

// The process-wide lock for short global sections and one-time set-ups.
std::recursive_mutex& vruntime_lock();

// The busy counter shared by initialisation and start-up: only the thread
// that moves it from 0 may run either. Returns true when the caller took it.
bool vruntime_busy_take();
void vruntime_busy_give();

// Time-out bookkeeping of a bounded wait that may wake early: the first pass
// waits the whole time-out, later passes the remainder.
class vwait_clock {
 public:
  explicit vwait_clock(uint32_t timeout) : timeout_(timeout) {}
  // False when the bounded time is spent; otherwise the milliseconds to wait
  // (UINT32_MAX without limit).
  bool next(uint32_t* ms);
  // The same in ticks, for waits that take a tick time-out.
  bool next_ticks(uint32_t* ticks);
  uint32_t start_tick() const { return start_; }

 private:
  uint32_t timeout_;
  uint32_t start_ = 0;
  bool started_ = false;
};
