// Interrupt requests to a command-line tool. Once watched, the first
// SIGINT, SIGTERM or SIGHUP only sets a flag that the tool polls between
// steps of its work (so it can stop, write its caches back and exit); a
// second request ends the process at once, by the signal. SIGPIPE is
// ignored: a write to a closed pipe fails with an error instead of ending
// the process.
//
// pal_interrupts_watch blocks the requests in the calling thread and starts
// a watcher thread that takes them: call it once, early, before any other
// thread starts (they inherit the blocked set). pal_interrupted may be
// called from any thread.
#pragma once

// Installs the handlers. True on success.
bool pal_interrupts_watch();
// True once an interrupt request arrived.
bool pal_interrupted();
