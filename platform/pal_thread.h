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
