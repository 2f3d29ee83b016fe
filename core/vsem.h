// vsem: a counting semaphore object. Posting n raises the count to
// min(count + n, limit) and wakes as many waiters as the count rose; waiting
// takes one unit. Waits sleep on a vcond, on any thread.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// 0 with a semaphore of the given limit and count 0 in out; -57; -19; the
// lock's code.
verr_t vsem_create(uint32_t limit, vhandle* out);
// 0; -57.
verr_t vsem_post(vhandle sem, uint32_t n);
// Takes one unit. 0; -1 none and timeout 0; -3 timed out; -16 the caller was
// asked to stop; -57.
verr_t vsem_wait(vhandle sem, uint32_t timeout);
