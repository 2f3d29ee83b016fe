#include "platform/pal_signal.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void on_interrupt(int) { g_interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

bool pal_interrupts_watch() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool ok = sigaction(SIGPIPE, &ignore, nullptr) == 0;
  struct sigaction once {};
  once.sa_handler = on_interrupt;
  once.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&once.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ok = sigaction(sig, &once, nullptr) == 0 && ok;
  return ok;
}

bool pal_interrupted() { return g_interrupted.load(std::memory_order_relaxed); }
