// Readiness of many descriptors for one waiting thread (epoll), with a
// notify counter (an eventfd) through which other threads wake it.
//
// Descriptors are watched edge-triggered for input, output and the peer's
// end: an event says that something changed, and the owner then works the
// descriptor until it would block. Each watched descriptor carries the
// owner's token, handed back with its events.
//
// Ownership: the creator owns the poller and ends it with pal_poller_destroy
// once no thread waits in it. Add, remove and notify may be called from any
// thread; one thread at a time waits.
#pragma once
#include <cstdint>

#include "core/verr.h"

struct pal_poller;

struct pal_poll_event {
  void* token;      // as given to pal_poller_add
  uint32_t events;  // PAL_POLL_* bits
};
constexpr uint32_t PAL_POLL_IN = 0x1;
constexpr uint32_t PAL_POLL_OUT = 0x2;
constexpr uint32_t PAL_POLL_HUP = 0x4;  // peer ended, or an error is pending

// 0 with a new poller in *out; -57, -19, -23.
verr_t pal_poller_create(pal_poller** out);
// Ends the poller. Null is ignored.
void pal_poller_destroy(pal_poller* p);
// Watches fd with token. 0 or -23.
verr_t pal_poller_add(pal_poller* p, int fd, void* token);
// Stops watching fd (before it is closed). 0 or -23.
verr_t pal_poller_remove(pal_poller* p, int fd);
// Wakes the waiting thread (or the next wait). Any thread.
void pal_poller_notify(pal_poller* p);
// Waits without limit (timeout_ms < 0) or timeout_ms milliseconds for
// events, stores at most max of them and returns their count; a notify
// counts as an event with a null token (and is consumed). -23 on failure.
int pal_poller_wait(pal_poller* p, pal_poll_event* out, int max, int timeout_ms);
