#include "platform/pal_host.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kHighestNice = -20;
constexpr int kLowestNice = 19;

// The lowest nice value the process may set: -20 with the right to raise
// priorities, else the ceiling of its nice resource limit (20 - limit).
int highest_allowed_nice(bool privileged) {
  if (privileged) return kHighestNice;
  rlimit lim{};
  if (getrlimit(RLIMIT_NICE, &lim) != 0) return kLowestNice;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 40) return kHighestNice;
  const int nice = 20 - static_cast<int>(lim.rlim_cur);
  return nice > kLowestNice ? kLowestNice : nice;
}

// Lowers the nice value of thread tid to target when it is above. False when
// the system refuses for a reason other than the thread having ended.
bool raise_thread(pid_t tid, int target, bool* refused) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return errno == ESRCH;
  if (nice <= target) return true;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0) return true;
  if (errno == ESRCH) return true;
  if (errno == EPERM || errno == EACCES) *refused = true;
  return false;
}

// Raises every thread of the process; true when all that still exist are at
// target or above.
bool raise_all(int target, bool* refused) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return raise_thread(static_cast<pid_t>(syscall(SYS_gettid)), target, refused);
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || tid <= 0) continue;
    ok = raise_thread(static_cast<pid_t>(tid), target, refused) && ok;
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool pal_random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool pal_set_utc_time(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const time_t seconds = timegm(&fields);
  if (seconds == static_cast<time_t>(-1)) return false;
  const timespec ts{seconds, static_cast<long>(millisecond) * 1000000L};
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

bool pal_process_raise_priority() {
  bool refused = false;
  if (raise_all(highest_allowed_nice(true), &refused)) return true;
  // Without the right to raise priorities, go as far as the limit allows.
  if (!refused) return false;
  refused = false;
  return raise_all(highest_allowed_nice(false), &refused);
}

bool pal_stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool pal_stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
