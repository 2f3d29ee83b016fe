// Interrupt requests to a command-line tool. Once watched, the first
// SIGINT, SIGTERM or SIGHUP only sets a flag that the tool polls between
// steps of its work (so it can stop, write its caches back and exit); the
// handler then goes back to the default, so a second request ends the
// process at once. SIGPIPE is ignored: a write to a closed pipe fails with
// an error instead of ending the process.
//
// pal_interrupted may be called from any thread; pal_interrupts_watch once,
// early, before other threads start.
#pragma once

// Installs the handlers. True on success.
bool pal_interrupts_watch();
// True once an interrupt request arrived.
bool pal_interrupted();
