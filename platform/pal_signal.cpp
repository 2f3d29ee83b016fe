// Interrupt requests are taken synchronously: the calling thread blocks
// them (threads started later inherit the mask) and one watcher thread
// takes them with sigwait, so no handler runs inside the tool's own code
// and no thread's blocking wait delays them.
#include "platform/pal_signal.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> g_interrupted{false};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Takes the first request as the flag; a second one gets the default
// action (the process ends by the signal).
void watch(sigset_t set) {
  int sig = 0;
  for (int i = 0; i < 2; ++i) {
    while (sigwait(&set, &sig) != 0) {
    }
    if (i == 0) g_interrupted.store(true, std::memory_order_relaxed);
  }
  signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

bool pal_interrupts_watch() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  const sigset_t set = interrupt_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread(watch, set).detach();
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

bool pal_interrupted() { return g_interrupted.load(std::memory_order_relaxed); }
