// Operating-system threads. Threads run detached: the framework tracks their
// end itself (the vthread record), so nobody joins them at the system level.
#pragma once
#include <cstddef>
#include <cstdint>

using pal_thread_fn = void* (*)(void*);

// Starts fn(arg) on a new detached thread with the given stack size (0 = the
// system default). False when the system refuses.
bool pal_thread_start(pal_thread_fn fn, void* arg, size_t stack_size);
// The calling thread's system id.
uint32_t pal_thread_id();
// Sets thread tid's scheduling priority, relative to the process's own, by
// one of the framework's seven levels (0 idle .. 3 normal .. 6 time critical).
bool pal_thread_set_priority(uint32_t tid, int level);
// The level of thread tid, or -1 when it matches none of the seven.
int pal_thread_get_priority(uint32_t tid);
// Names the calling thread for debuggers (cut to the system's limit).
void pal_thread_set_name(const char* name);
// Processor time the calling thread has used, in nanoseconds (0 when the
// system cannot say).
int64_t pal_thread_cpu_ns();

// A per-thread value handed to a function when its thread ends, after the
// thread's C++ thread-local objects are gone (their destructors may still
// use what the value stands for). Made once per process and never destroyed.
// A value set again while the function runs is handed over once more (the
// system repeats a few rounds at most).
class pal_thread_end_hook {
 public:
  using fn = void (*)(void* value);
  explicit pal_thread_end_hook(fn on_end);
  pal_thread_end_hook(const pal_thread_end_hook&) = delete;
  pal_thread_end_hook& operator=(const pal_thread_end_hook&) = delete;
  // Sets the calling thread's value (none: no call at its end). False when
  // the system refuses.
  bool set(void* value);
  bool ok() const { return ok_; }

 private:
  unsigned key_ = 0;
  bool ok_ = false;
};
