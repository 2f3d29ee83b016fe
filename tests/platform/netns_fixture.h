// Test stations in private network namespaces.
//
// netns_fixture builds N stations, each a network namespace of its own with
// one Ethernet interface named "wd0" (MAC 02:00:00:00:00:<i+1>), links up:
// two stations are joined by a veth pair; one or three and more hang on a
// bridge in a further "hub" namespace. Nothing is created in or attached to
// the machine's own namespace, so frames never reach a real interface.
//
// Code reaches a station in three ways:
//  - enter(i): the calling thread works inside station i until the guard goes
//    (sockets and captures opened meanwhile stay bound to that station; threads
//    started meanwhile are born there);
//  - run(i, fn) / spawn(i, fn): fn runs in a forked child inside station i and
//    its return value is the exit code (use plain checks there, not gtest
//    assertions, which would only be recorded in the child);
//  - run_program / spawn_program: a program runs inside station i.
//
// Cleanup: the destructor kills the children still running and removes every
// namespace, also when construction fails half-way (it throws then). INT,
// TERM, HUP, QUIT and ABRT remove the namespaces too before the process dies,
// children die with the thread that forked them, and namespaces left by test
// processes that no longer run (names "wdt-<pid>-...") are removed the first
// time unavailable() is asked.
//
// Needs root and the ip tool; tests call NETNS_SKIP_UNLESS_AVAILABLE() first.
// Header-only; include it from any test folder.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netns_detail {

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kPrefix = "wdt-";

// Namespace files to remove when a signal ends the process. Slots are claimed
// with an atomic flag so the handler reads only complete paths.
constexpr int kMaxPaths = 64;
inline char g_paths[kMaxPaths][128];
inline std::atomic<int> g_state[kMaxPaths];  // 0 free, 1 writing, 2 live
inline std::atomic<pid_t> g_owner{0};
inline struct sigaction g_previous[NSIG];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// Same steps as `ip netns del`: detach the namespace's bind mount, remove the
// file. The namespace ends with its last user.
inline void remove_netns_path(const char* path) {
  umount2(path, MNT_DETACH);
  unlink(path);
}

inline void on_signal(int sig) {
  if (getpid() == g_owner.load()) {
    for (int i = 0; i < kMaxPaths; ++i) {
      if (g_state[i].load() == 2) remove_netns_path(g_paths[i]);
    }
  }
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

inline void install_signal_cleanup() {
  static const bool installed = [] {
    g_owner.store(getpid());
    for (int sig : kCleanupSignals) {
      struct sigaction sa {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_previous[sig]);
    }
    return true;
  }();
  (void)installed;
}

inline int register_path(const std::string& path) {
  install_signal_cleanup();
  for (int i = 0; i < kMaxPaths; ++i) {
    int expected = 0;
    if (g_state[i].compare_exchange_strong(expected, 1)) {
      std::snprintf(g_paths[i], sizeof g_paths[i], "%s", path.c_str());
      g_state[i].store(2);
      return i;
    }
  }
  return -1;
}

inline void unregister_path(int slot) {
  if (slot >= 0) g_state[slot].store(0);
}

inline std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Exit code of a wait status: the code, or 128 + signal.
inline int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid up to timeout_ms (-1 forever). The exit code, or -1 on time-out
// (the child is left running).
inline int wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_code(status);
    if (r < 0 && errno != EINTR) return -1;
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads fd until end of file or the deadline; false on time-out.
inline bool read_all(int fd, std::string* output, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
}

// In a freshly forked child: die with the forking thread, leave the parent's
// namespaces alone on signals, and move into the namespace at path (empty:
// stay). Exits with 125 when the namespace cannot be entered.
inline void child_prepare(pid_t parent, const std::string& path) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);
  for (int sig : kCleanupSignals) signal(sig, SIG_DFL);
  if (path.empty()) return;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(125);
  }
  close(fd);
}

inline std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Runs argv[0] with its arguments inside the namespace at netns_path (empty:
// the caller's), standard output and error collected into *output. The exit
// code, 127 when the program cannot start, or -1 on time-out (killed).
inline int run_program_in(const std::string& netns_path, const std::vector<std::string>& argv,
                          std::string* output, int timeout_ms) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const std::vector<char*> args = c_argv(argv);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    child_prepare(parent, netns_path);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const bool done = read_all(pipefd[0], output, deadline);
  close(pipefd[0]);
  if (!done) {
    kill_and_reap(pid);
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int code = wait_child(pid, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  if (code == -1) kill_and_reap(pid);
  return code;
}

inline int ip(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv = {ip_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program_in("", argv, output, 30000);
}

// Removes namespaces whose names carry the id of a process that has ended.
inline void remove_stale_namespaces() {
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return;
  const size_t prefix_len = std::strlen(kPrefix);
  while (const dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, kPrefix, prefix_len) != 0) continue;
    const long pid = std::strtol(e->d_name + prefix_len, nullptr, 10);
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    remove_netns_path((std::string(kNetnsDir) + e->d_name).c_str());
  }
  closedir(dir);
}

inline std::string text_of(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace netns_detail

class netns_fixture {
 public:
  static constexpr const char* kInterface = "wd0";

  // Why network namespaces cannot be used in this process, or "" when they
  // can. The first call removes stale namespaces of ended test processes and
  // tries a namespace with a veth pair; the answer is kept.
  static const std::string& unavailable() {
    static const std::string reason = probe();
    return reason;
  }

  // Builds `stations` stations (at least 1). Throws std::runtime_error with the
  // failing command and its output, after removing whatever it had made.
  explicit netns_fixture(size_t stations) {
    if (stations == 0 || stations > 200) throw std::runtime_error("netns_fixture: 1 to 200 stations");
    if (!unavailable().empty()) throw std::runtime_error("network namespaces unavailable: " + unavailable());
    static std::atomic<int> sequence{0};
    const std::string base = std::string(netns_detail::kPrefix) + std::to_string(getpid()) + "-" +
                             std::to_string(sequence.fetch_add(1)) + "-";
    for (size_t i = 0; i < stations; ++i) names_.push_back(base + "s" + std::to_string(i));
    if (stations != 2) hub_ = base + "hub";
    try {
      build();
    } catch (...) {
      teardown();
      throw;
    }
  }

  ~netns_fixture() { teardown(); }

  netns_fixture(const netns_fixture&) = delete;
  netns_fixture& operator=(const netns_fixture&) = delete;

  size_t size() const { return names_.size(); }
  // Name of station i's namespace (for `ip netns exec` and the like).
  const std::string& ns(size_t i) const { return names_.at(i); }
  // Path of station i's namespace file.
  std::string ns_path(size_t i) const { return netns_detail::kNetnsDir + ns(i); }
  // The interface of every station.
  const char* ifname() const { return kInterface; }
  // Station i's MAC address: 02:00:00:00:00:<i+1>.
  std::array<uint8_t, 6> mac(size_t i) const {
    (void)ns(i);
    return {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
  }
  // The same as text, "02:00:00:00:00:01".
  std::string mac_text(size_t i) const {
    const auto m = mac(i);
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
  }

  // Path of the ip tool, for run_program.
  static std::string ip_tool() { return netns_detail::ip_tool(); }

  // Runs `ip -n <station i> args...`; throws when it fails.
  void ip(size_t i, const std::vector<std::string>& args) const { must_ip(ns(i), args); }

  // The calling thread works inside a station's namespace while it lives.
  // Throws when the namespace cannot be entered; aborts the process when the
  // thread cannot go back (nothing may then run in the wrong namespace).
  class scoped_enter {
   public:
    explicit scoped_enter(const std::string& path) {
      home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (home_ < 0) throw std::runtime_error("cannot open the thread's own network namespace");
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        close(home_);
        throw std::runtime_error("cannot enter network namespace " + path + ": " + std::strerror(err));
      }
      close(fd);
    }
    ~scoped_enter() {
      if (setns(home_, CLONE_NEWNET) != 0) std::abort();
      close(home_);
    }
    scoped_enter(const scoped_enter&) = delete;
    scoped_enter& operator=(const scoped_enter&) = delete;

   private:
    int home_ = -1;
  };
  scoped_enter enter(size_t i) const { return scoped_enter(ns_path(i)); }

  // Runs fn in a child process inside station i and waits for it. fn's return
  // value (0..255) is the result; 128 + signal when the child was killed, 124
  // when fn threw, 125 when the namespace could not be entered, -1 after
  // timeout_ms (the child is killed).
  int run(size_t i, const std::function<int()>& fn, int timeout_ms = 60000) {
    const pid_t pid = fork_child(ns_path(i), fn);
    if (pid < 0) return -1;
    const int code = netns_detail::wait_child(pid, timeout_ms);
    if (code == -1) netns_detail::kill_and_reap(pid);
    forget(pid);
    return code;
  }

  // Starts fn in a background child inside station i; -1 when fork fails.
  // End it with stop() or wait(); the fixture kills it at the latest.
  pid_t spawn(size_t i, const std::function<int()>& fn) { return fork_child(ns_path(i), fn); }

  // Starts the program argv[0] inside station i in the background, standard
  // output and error appended to log_path (or discarded when empty).
  pid_t spawn_program(size_t i, const std::vector<std::string>& argv, const std::string& log_path = "") {
    const std::vector<char*> args = netns_detail::c_argv(argv);
    const std::string path = ns_path(i);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      netns_detail::child_prepare(parent, path);
      const int in = open("/dev/null", O_RDONLY);
      const int out = log_path.empty() ? open("/dev/null", O_WRONLY)
                                       : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // Runs the program argv[0] inside station i to its end; standard output and
  // error are collected into *output. The exit code, 127 when it cannot
  // start, -1 after timeout_ms (killed).
  int run_program(size_t i, const std::vector<std::string>& argv, std::string* output, int timeout_ms = 60000) {
    return netns_detail::run_program_in(ns_path(i), argv, output, timeout_ms);
  }

  // Waits up to timeout_ms for a spawned child; its exit code, or -1 on
  // time-out (still running).
  int wait(pid_t pid, int timeout_ms) {
    const int code = netns_detail::wait_child(pid, timeout_ms);
    if (code != -1) forget(pid);
    return code;
  }

  // Ends a spawned child: SIGTERM, then SIGKILL after grace_ms. Its exit code.
  int stop(pid_t pid, int grace_ms = 3000) {
    kill(pid, SIGTERM);
    int code = netns_detail::wait_child(pid, grace_ms);
    if (code == -1) {
      netns_detail::kill_and_reap(pid);
      code = 128 + SIGKILL;
    }
    forget(pid);
    return code;
  }

 private:
  static std::string probe() {
    if (geteuid() != 0) return "needs root to create network namespaces (run the tests as root)";
    if (netns_detail::ip_tool().empty()) return "the ip tool (iproute2) is not installed";
    netns_detail::remove_stale_namespaces();
    const std::string name = std::string(netns_detail::kPrefix) + std::to_string(getpid()) + "-probe";
    const int slot = netns_detail::register_path(netns_detail::kNetnsDir + name);
    std::string out;
    std::string reason;
    if (netns_detail::ip({"netns", "add", name}, &out) != 0) {
      reason = "cannot create network namespaces: " + out;
    } else if (netns_detail::ip({"-n", name, "link", "add", "p0", "type", "veth", "peer", "name", "p1"}, &out) != 0) {
      reason = "cannot create veth links: " + out;
    }
    netns_detail::remove_netns_path((netns_detail::kNetnsDir + name).c_str());
    netns_detail::unregister_path(slot);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return reason;
  }

  static void must_ip(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-n", ns};
    full.insert(full.end(), args.begin(), args.end());
    std::string out;
    const int code = netns_detail::ip(full, &out);
    if (code != 0) {
      throw std::runtime_error("ip " + netns_detail::text_of(full) + " failed (" + std::to_string(code) + "): " + out);
    }
  }

  void add_namespace(const std::string& name) {
    slots_.push_back(netns_detail::register_path(netns_detail::kNetnsDir + name));
    made_.push_back(name);
    std::string out;
    if (netns_detail::ip({"netns", "add", name}, &out) != 0) {
      throw std::runtime_error("ip netns add " + name + " failed: " + out);
    }
    must_ip(name, {"link", "set", "lo", "up"});
  }

  void build() {
    for (const std::string& n : names_) add_namespace(n);
    if (names_.size() == 2) {
      must_ip(names_[0], {"link", "add", kInterface, "address", mac_text(0), "type", "veth", "peer", "name",
                          kInterface, "address", mac_text(1), "netns", names_[1]});
    } else {
      add_namespace(hub_);
      must_ip(hub_, {"link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0",
                     "mcast_snooping", "0"});
      must_ip(hub_, {"link", "set", "br0", "addrgenmode", "none"});
      must_ip(hub_, {"link", "set", "br0", "up"});
      for (size_t i = 0; i < names_.size(); ++i) {
        const std::string port = "p" + std::to_string(i);
        must_ip(hub_, {"link", "add", port, "type", "veth", "peer", "name", kInterface, "address", mac_text(i),
                       "netns", names_[i]});
        must_ip(hub_, {"link", "set", port, "addrgenmode", "none"});
        must_ip(hub_, {"link", "set", port, "master", "br0", "up"});
      }
    }
    // No IPv6 link-local address: keeps the link free of neighbour traffic.
    for (const std::string& n : names_) {
      must_ip(n, {"link", "set", kInterface, "addrgenmode", "none"});
      must_ip(n, {"link", "set", kInterface, "up"});
    }
    wait_until_ready();
  }

  // Links report carrier (and bridge ports forward) shortly after going up.
  void wait_until_ready() const {
    std::vector<std::pair<std::string, std::string>> links;  // namespace, device
    for (const std::string& n : names_) links.emplace_back(n, kInterface);
    if (!hub_.empty()) {
      for (size_t i = 0; i < names_.size(); ++i) links.emplace_back(hub_, "p" + std::to_string(i));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& [ns, dev] : links) {
      const bool port = ns == hub_;
      for (;;) {
        std::string out;
        netns_detail::ip({"-n", ns, "-d", "-o", "link", "show", "dev", dev}, &out);
        const bool up = out.find("LOWER_UP") != std::string::npos;
        const bool forwarding = !port || out.find("state forwarding") != std::string::npos;
        if (up && forwarding) break;
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error("link " + dev + " in " + ns + " did not come up: " + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  pid_t fork_child(const std::string& path, const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      netns_detail::child_prepare(parent, path);
      int code = 124;
      try {
        code = fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in station: %s\n", e.what());
      } catch (...) {
      }
      std::fflush(nullptr);
      _exit(code & 0xff);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  void forget(pid_t pid) { std::erase(children_, pid); }

  void teardown() {
    for (pid_t pid : children_) netns_detail::kill_and_reap(pid);
    children_.clear();
    for (const std::string& n : made_) netns_detail::remove_netns_path((netns_detail::kNetnsDir + n).c_str());
    for (int slot : slots_) netns_detail::unregister_path(slot);
    made_.clear();
    slots_.clear();
  }

  std::vector<std::string> names_;
  std::string hub_;
  std::vector<std::string> made_;  // namespaces created so far, to remove
  std::vector<int> slots_;         // their signal-cleanup registrations
  std::vector<pid_t> children_;
};

// Skips the current test with the reason when namespaces cannot be used.
#define NETNS_SKIP_UNLESS_AVAILABLE()                                                                   \
  do {                                                                                                  \
    if (!netns_fixture::unavailable().empty())                                                          \
      GTEST_SKIP() << "network namespace tests skipped: " << netns_fixture::unavailable();              \
  } while (0)
