// The station's stop request: SIGINT and SIGTERM are held back in every
// thread and taken by one waiting thread, so a signal never interrupts the
// framework's threads and the stop runs as ordinary code.
#pragma once

// Holds SIGINT and SIGTERM back in the calling thread and in every thread it
// starts afterwards. Call it first in main, before any thread exists. False
// when the system refuses.
bool stop_signals_block();

// Waits until SIGINT or SIGTERM arrives (held back as above); returns its
// number, or 0 when the wait fails.
int stop_signals_wait();
