// vqueue: a bounded ring of fixed-size elements, copied in and out, oldest
// first. It holds exactly `capacity` elements. Putting never blocks; taking
// waits with a tick time-out. A closed ring refuses puts but can still be
// emptied. Any number of putters and takers may work at once, from any
// thread: puts and takes do not take the ring's lock (a taker that has to
// sleep does so on the ring's data condition).
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "core/vruntime.h"

// 0 with the ring in out; -57; -19; or the code of vruntime_init,
// vmutex_create or vcond_create (nothing is left allocated).
verr_t vqueue_create(uint32_t capacity, uint32_t element_size, vhandle* out);
// Refuses further puts. 0, -57, or the lock's code.
verr_t vqueue_close(vhandle r);
// Copies one element in. 0; -6 closed; -1 full; -57.
verr_t vqueue_put(vhandle r, const void* element);
// Copies the oldest element out. 0; -1 empty and timeout 0; -3 timed out;
// -16 the caller was asked to stop; -57.
verr_t vqueue_get(vhandle r, void* out, uint32_t timeout);
