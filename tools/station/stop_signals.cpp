/*
 * Blocks SIGINT and SIGTERM, then takes one with sigwait so that it arrives as a return value.
 */
#include "tools/station/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool stop_signals_block() {
  const sigset_t set = stop_set();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int stop_signals_wait() {
  const sigset_t set = stop_set();
  for (;;) {
    int sig = 0;
    const int rc = sigwait(&set, &sig);
    if (rc == 0) return sig;
    // Retries on EINTR; any other error returns 0, and the worker then exits with 1.
    if (rc != EINTR) return 0;
  }
}
