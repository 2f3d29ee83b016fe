#include "platform/pal_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
// Offsets from the process's own nice value standing for idle, lowest, below
// normal, normal, above normal, highest and time critical: like thread
// priorities on other systems, levels stay relative to the process's class,
// so a raised process keeps all its threads raised.
constexpr int kOffset[7] = {15, 2, 1, 0, -1, -2, -15};

int process_nice() {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno == 0 ? n : 0;
}

int clamp_nice(int n) { return n < -20 ? -20 : (n > 19 ? 19 : n); }
}  // namespace

bool pal_thread_start(pal_thread_fn fn, void* arg, size_t stack_size) {
  pthread_attr_t a;
  if (pthread_attr_init(&a) != 0) return false;
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  if (stack_size) pthread_attr_setstacksize(&a, stack_size);
  pthread_t t;
  const bool ok = pthread_create(&t, &a, fn, arg) == 0;
  pthread_attr_destroy(&a);
  return ok;
}

uint32_t pal_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool pal_thread_set_priority(uint32_t tid, int level) {
  if (level < 0 || level > 6) return false;
  return setpriority(PRIO_PROCESS, tid, clamp_nice(process_nice() + kOffset[level])) == 0;
}

int pal_thread_get_priority(uint32_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return -1;
  const int base = process_nice();
  for (int i = 0; i < 7; ++i)
    if (clamp_nice(base + kOffset[i]) == nice) return i;
  return -1;
}

void pal_thread_set_name(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = 0;
  pthread_setname_np(pthread_self(), buf);
}

int64_t pal_thread_cpu_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

pal_thread_end_hook::pal_thread_end_hook(fn on_end) {
  static_assert(sizeof(pthread_key_t) <= sizeof key_);
  pthread_key_t k;
  ok_ = pthread_key_create(&k, on_end) == 0;
  if (ok_) key_ = k;
}

bool pal_thread_end_hook::set(void* value) {
  return ok_ && pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0;
}
