#include "platform/pal_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Nice values standing for idle, lowest, below normal, normal, above normal,
// highest and time critical.
constexpr int kNice[7] = {19, 10, 5, 0, -5, -10, -20};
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
  return setpriority(PRIO_PROCESS, tid, kNice[level]) == 0;
}

int pal_thread_get_priority(uint32_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return -1;
  for (int i = 0; i < 7; ++i)
    if (kNice[i] == nice) return i;
  return -1;
}

void pal_thread_set_name(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = 0;
  pthread_setname_np(pthread_self(), buf);
}
