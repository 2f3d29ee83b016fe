// Process-wide host services: random bytes, the system's UTC clock setting
// and the process's scheduling priority (used by start-up), and whether
// standard output or error is a terminal (used by the tools' output).
//
// All calls keep no state of their own and may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills buf with n bytes from the system's random source. False when the
// system cannot deliver them all.
bool pal_random_bytes(void* buf, size_t n);

// Sets the system's UTC clock to the given calendar fields (year, month
// 1..12, day 1..31, hour, minute, second, millisecond). Needs the right to
// change the system time. True on success. Changes the machine's clock:
// never called by tests.
bool pal_set_utc_time(int year, int month, int day, int hour, int minute, int second, int millisecond);

// Raises the scheduling priority of every thread of the process to the
// highest the process may take (the lowest nice value its privileges or
// its resource limit allow); threads already at or above it are left alone.
// Threads created later inherit it from their creator. True when every
// thread of the process is at that priority or above.
bool pal_process_raise_priority();

// True when the process's standard output is a terminal.
bool pal_stdout_is_terminal();
// True when the process's standard error is a terminal.
bool pal_stderr_is_terminal();
