// A wake-up flag that one thread sets and another waits for, together with a
// descriptor that polls readable (a capture adapter's), so that a loop can
// sleep until either has something for it.
//
// Ownership: the creator owns the event and ends it with pal_event_destroy.
// Any thread may signal; one thread at a time clears and waits.
#pragma once
#include <cstdint>

#include "core/verr.h"

struct pal_event;

// 0 with a new, unsignalled event in *out; VERR_INVAL for a null out,
// VERR_SYSTEM when the system refuses.
verr_t pal_event_create(pal_event** out);
// Frees the event. Null is ignored.
void pal_event_destroy(pal_event* ev);
// Sets the event (it stays set until cleared). Any thread; null is ignored.
void pal_event_signal(pal_event* ev);
// Clears the event.
void pal_event_clear(pal_event* ev);

constexpr int PAL_EVENT_FD_READY = 1;   // the descriptor polls readable
constexpr int PAL_EVENT_SIGNALLED = 2;  // the event is set

// Waits until fd polls readable (fd < 0: no descriptor), the event is set,
// or timeout_ms milliseconds have passed. Does not clear the event. Returns
// the PAL_EVENT_* bits that hold (0 after the time-out), or VERR_SYSTEM.
int pal_event_wait(pal_event* ev, int fd, uint32_t timeout_ms);
