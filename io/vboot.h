// System start-up (vruntime_boot, declared in core/vthread.h): run by the
// first framework thread before its function, it connects the built-in
// devices to the operating system and mounts the host files:
//   1. the standard-input device gets its read table, 2. the standard-output
//   device its write table (only after 1 succeeded), 3. "fshost" is mounted at
//   "/host" on the executable's directory, 4. the clock device's driver
//   becomes the system's UTC clock, 5. the clock's zone offset becomes the
//   system's local-time offset, 6. the random device is seeded, 7. the
//   process priority is raised.
//
// Each step that succeeds is remembered and never run again: when a step
// fails, start-up ends with its code and the next framework thread resumes
// at the first step not yet done. So a failed priority raise (-23) is retried
// by later threads, but "/host" is mounted only once per process.
#pragma once
#include "core/verr.h"

// How step 7 raises the process priority: true on success. For tests that
// must see the step fail; none restores the system's own.
using vboot_raise_fn = bool (*)();
void vboot_set_priority_raiser(vboot_raise_fn fn);

// True once every step has succeeded in this process.
bool vboot_complete();
