// Helpers every benchmark program shares:
//  - running work on a framework thread (locks, conditions and iocb waits act
//    fully only on threads that carry a framework record);
//  - a console reporter that keeps the best time per run, and the one format
//    of the ratio lines the programs print after their runs;
//  - quantiles of latency samples;
//  - mounting a registered file-system type at a path;
//  - external programs: whether one is installed, its wall time, and the CPU
//    time a process has used;
//  - network namespaces: entering one by name, and the layer-2 floor (a bare
//    AF_PACKET request/echo on the same link) that the network figures are
//    measured against.
//
// Header-only; every bench/*.cpp includes it. The floor deliberately uses the
// plain socket calls and nothing of the framework: it is the baseline.
#pragma once
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/vthread.h"
#include "fs/vufs.h"

extern char** environ;

namespace bench {

// ---- mounts

// Mounts the type registered as type_name at path with arg; the mount handle
// in *out (release it), or false with *out empty.
inline bool mount_type(const char* type_name, const std::string& path, void* arg, vhandle* out) {
  *out = nullptr;
  vhandle type = vufs_find(type_name);
  if (!type) return false;
  if (vufs_mount_at(out, path.c_str(), type, arg) != 0) {
    vobj_release(type);
    *out = nullptr;
    return false;
  }
  return true;
}

// ---- framework threads

// Starts fn on a framework thread of the given priority; the thread's handle
// (join and release it), or aborts the program when no thread starts.
inline vhandle start_vthread(std::function<void()>* fn, uint8_t priority = 16, const char* name = "bench") {
  vhandle t = nullptr;
  if (vthread_create(&t, [](void* p) -> void* { (*static_cast<std::function<void()>*>(p))(); return nullptr; },
                     fn, 0, 0, priority, name) != 0) {
    std::fprintf(stderr, "vthread_create failed\n");
    std::abort();
  }
  return t;
}

// Runs fn on a framework thread and waits for it.
inline void on_vthread(std::function<void()> fn, uint8_t priority = 16) {
  vhandle t = start_vthread(&fn, priority);
  vthread_join(t);
  vobj_release(t);
}

// Runs the registered benchmarks on a framework thread (reporter optional).
inline void run_benchmarks_on_vthread(benchmark::BenchmarkReporter* reporter = nullptr) {
  on_vthread([reporter] {
    if (reporter)
      benchmark::RunSpecifiedBenchmarks(reporter);
    else
      benchmark::RunSpecifiedBenchmarks();
  });
}

// ---- reporting

// Console output plus the best (lowest) adjusted real time per iteration of
// each run, by "function" or "function/args".
class best_time_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      const double t = r.GetAdjustedRealTime();
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The best time of a run name; 0 when it did not run.
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

enum class target { at_most, at_least, none };

// Prints one ratio line:
//   "RATIO <what>: <ratio> (<detail>; target <= 3.00) OK|MISSED"
//   "RATIO <what>: <ratio> (<detail>; report only)"
// or, when ratio is not positive, "RATIO <what>: n/a (<detail>)". True unless
// a target was missed.
inline bool print_ratio(const std::string& what, double ratio, const std::string& detail, target kind,
                        double bound = 0) {
  if (!(ratio > 0)) {
    std::printf("RATIO %s: n/a (%s)\n", what.c_str(), detail.c_str());
    return kind == target::none;
  }
  if (kind == target::none) {
    std::printf("RATIO %s: %.2f (%s; report only)\n", what.c_str(), ratio, detail.c_str());
    return true;
  }
  const bool ok = kind == target::at_most ? ratio <= bound : ratio >= bound;
  std::printf("RATIO %s: %.2f (%s; target %s %.2f) %s\n", what.c_str(), ratio, detail.c_str(),
              kind == target::at_most ? "<=" : ">=", bound, ok ? "OK" : "MISSED");
  return ok;
}

// printf into a std::string, for the detail of a ratio line.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Prints the ratio of two runs' best times, best(num) / best(den) (for a
// throughput ratio, num is the baseline), with both times in the detail:
// "<num> <unit> vs <den> <unit>". n/a when a side did not run.
inline bool print_time_ratio(const best_time_reporter& rep, const std::string& what, const std::string& num,
                             const std::string& den, const char* unit, target kind, double bound = 0) {
  const double n = rep.best(num), d = rep.best(den);
  return print_ratio(what, n > 0 && d > 0 ? n / d : 0, format("%.2f %s vs %.2f %s", n, unit, d, unit), kind, bound);
}

// ---- samples

// The q-quantile (0..1) of samples (reordered); 0 for none.
inline double quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}
inline double median(std::vector<double>& samples) { return quantile(samples, 0.5); }

using clock_type = std::chrono::steady_clock;
inline double micros_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// ---- external programs

// True when the shell finds the command name.
inline bool have_command(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs argv (looked up in PATH; standard output and error to /dev/null) and
// waits for it: its wall time in milliseconds, or -1 when it could not run
// or did not exit with 0.
inline double timed_run_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = clock_type::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return micros_since(t0) / 1000;
}

// CPU seconds (user and system) process pid has used so far; -1 when unknown.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');  // the command name may hold spaces
  if (name_end == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then 10 fields, then utime and stime (clock ticks).
  if (std::sscanf(text.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- network namespaces and the layer-2 floor

// Moves the calling thread into the network namespace called name (as made
// by `ip netns add`); threads it starts afterwards are born there. False with
// a message on standard error when it cannot.
inline bool enter_netns(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s: %s\n", name.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// "aa:bb:cc:dd:ee:ff" into out; false when the text is not a MAC.
inline bool parse_mac(const char* text, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xff) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// The floor's frames: 60 bytes of an EtherType of its own (the IEEE local
// experimental one), so that neither side ever sees the other protocol's
// frames and the kernel hands each socket only its own.
constexpr uint16_t kFloorEtherType = 0x88B5;
constexpr size_t kFloorFrame = 60;

// One AF_PACKET socket on an interface, bound to the floor's EtherType,
// receives blocking (with a time-out), frames this socket sent not seen.
class l2_socket {
 public:
  l2_socket(const l2_socket&) = delete;
  l2_socket& operator=(const l2_socket&) = delete;
  l2_socket() = default;
  ~l2_socket() {
    if (fd_ >= 0) close(fd_);
  }

  // Opens on ifname with a receive time-out. False with a message on error.
  bool open(const std::string& ifname, int timeout_ms = 1000) {
    fd_ = socket(AF_PACKET, SOCK_RAW, htons(kFloorEtherType));
    if (fd_ < 0) return fail("socket");
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) return fail("SIOCGIFINDEX");
    ifindex_ = ifr.ifr_ifindex;
    if (ioctl(fd_, SIOCGIFHWADDR, &ifr) != 0) return fail("SIOCGIFHWADDR");
    std::memcpy(mac_, ifr.ifr_hwaddr.sa_data, 6);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kFloorEtherType);
    sll.sll_ifindex = ifindex_;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return fail("bind");
    const int one = 1;
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail("SO_RCVTIMEO");
    return true;
  }

  const uint8_t* mac() const { return mac_; }

  bool send(const uint8_t* frame, size_t n) { return ::send(fd_, frame, n, 0) == static_cast<ssize_t>(n); }

  // The next incoming frame into buf; its length, or -1 after the time-out.
  ssize_t receive(uint8_t* buf, size_t cap) {
    for (int tries = 0; tries < 1000; ++tries) {  // bounded: skips at most this many outgoing copies
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (from.sll_pkttype != PACKET_OUTGOING) return n;
    }
    return -1;
  }

 private:
  bool fail(const char* what) {
    std::fprintf(stderr, "l2 floor: %s: %s\n", what, std::strerror(errno));
    return false;
  }
  int fd_ = -1;
  int ifindex_ = 0;
  uint8_t mac_[6] = {};
};

// The pinger side of the floor: one 60-byte frame to the echo, a blocking
// wait for it to come back.
class l2_pinger {
 public:
  bool open(const std::string& ifname, const uint8_t peer[6]) {
    if (!sock_.open(ifname)) return false;
    std::memcpy(frame_, peer, 6);
    std::memcpy(frame_ + 6, sock_.mac(), 6);
    frame_[12] = kFloorEtherType >> 8;
    frame_[13] = kFloorEtherType & 0xff;
    return true;
  }

  // One round trip in microseconds; negative when the echo did not come.
  double round_trip() {
    ++sequence_;
    std::memcpy(frame_ + 14, &sequence_, sizeof sequence_);
    const auto t0 = clock_type::now();
    if (!sock_.send(frame_, sizeof frame_)) return -1;
    uint8_t buf[1600];
    for (int i = 0; i < 100; ++i) {  // skips stale echoes of earlier rounds
      const ssize_t n = sock_.receive(buf, sizeof buf);
      if (n < 0) return -1;
      uint32_t seq;
      std::memcpy(&seq, buf + 14, sizeof seq);
      if (static_cast<size_t>(n) >= 18 && seq == sequence_) return micros_since(t0);
    }
    return -1;
  }

 private:
  l2_socket sock_;
  uint8_t frame_[kFloorFrame] = {};
  uint32_t sequence_ = 0;
};

// The echo side: sends every floor frame back to its sender until the
// receive times out stop_after_idle_ms with nothing (or for ever with 0).
inline int l2_echo(const std::string& ifname, int stop_after_idle_ms) {
  l2_socket sock;
  if (!sock.open(ifname, stop_after_idle_ms > 0 ? stop_after_idle_ms : 0)) return 1;
  uint8_t buf[1600];
  for (;;) {
    const ssize_t n = sock.receive(buf, sizeof buf);
    if (n < 0) {
      if (stop_after_idle_ms > 0) return 0;
      continue;
    }
    if (n < 14) continue;
    uint8_t tmp[6];
    std::memcpy(tmp, buf, 6);
    std::memcpy(buf, buf + 6, 6);
    std::memcpy(buf + 6, tmp, 6);
    sock.send(buf, static_cast<size_t>(n));
  }
}

}  // namespace bench
