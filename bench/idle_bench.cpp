// What waiting costs: the process's processor time while nothing happens,
// in per cent of one core over the same wall time (target at most 0.1), for
//  (a) an idle socket: a connected socket file of "/sys/socket/" whose
//      synchronous read (no time-out) waits on a framework thread for a
//      silent peer;
//  (b) an idle HTTP connection: the client and its worker with one kept-alive
//      connection to the agent, made by a stat through fshttp, then nothing.
// Each figure is measured over kIdle of wall time after the set-up has
// settled. The threads that woke up meanwhile are listed with their number
// of wake-ups (voluntary context switches), so a figure that misses its
// target names its culprit.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_common.h"
#include "io/vworker.h"
#include "net/fshttp.h"
#include "net/vhttp.h"
#include "tests/net/agent_fixture.h"
#include "tests/net/socket_client.h"
#include "tests/net/tcp_peer.h"

namespace {

constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr auto kIdle = std::chrono::seconds(3);
constexpr char kMount[] = "/bench/idle/http/";

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Voluntary context switches of every thread of the process, by "tid name".
std::map<std::string, long> wakeups() {
  std::map<std::string, long> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  for (int i = 0; i < 4096; ++i) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line, name;
    long n = -1;
    while (std::getline(st, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::stol(line.substr(25));
    }
    if (n >= 0) out[std::string(e->d_name) + " " + name] = n;
  }
  closedir(d);
  return out;
}

// The figure in per cent of a core (so that two decimals show it).
bool print_share(const char* what, double share) {
  return bench::print_ratio(what, std::max(share * 100, 1e-6), bench::format("%.4f %% of one core", share * 100),
                            bench::target::at_most, 0.1);
}

// The share of a core used over kIdle, with the threads that woke.
double idle_share(const char* what) {
  std::this_thread::sleep_for(kSettle);
  const auto w0 = wakeups();
  const double c0 = cpu_seconds();
  const auto t0 = bench::clock_type::now();
  std::this_thread::sleep_for(kIdle);
  const double cpu = cpu_seconds() - c0;
  const double wall = bench::micros_since(t0) / 1e6;
  const auto w1 = wakeups();
  std::printf("%s: %.3f ms of processor time in %.2f s\n", what, cpu * 1000, wall);
  for (const auto& [thread, n] : w1) {
    const auto before = w0.find(thread);
    const long woke = n - (before == w0.end() ? 0 : before->second);
    if (woke > 2) std::printf("  thread %s woke %ld times (%.0f/s)\n", thread.c_str(), woke, woke / wall);
  }
  return cpu / wall;
}

bool idle_socket() {
  const char* what = "idle socket: per cent of a core while a read waits";
  tcp_peer peer(false, peer_mode::silent);
  socket_client c(VSOCK_TCP_PREFIX, false);
  if (!c.f || c.connect(peer.addr()) != 0 || c.wait_state(VSOCK_CONNECTED) != VSOCK_CONNECTED) {
    std::printf("RATIO %s: n/a (no connection)\n", what);
    return true;
  }
  std::function<void()> reader = [&] {
    char buf[64];
    c.read(buf, sizeof buf);  // ends when the socket closes
  };
  vhandle t = bench::start_vthread(&reader);
  const double share = idle_share("idle socket");
  vufs_close(c.f);  // ends the read
  c.f = nullptr;
  vthread_join(t);
  vobj_release(t);
  return print_share(what, share);
}

bool idle_http() {
  const char* what = "idle HTTP connection: per cent of a core";
  agent_fixture agent;
  if (!agent.usable()) {
    std::printf("RATIO %s: n/a (%s)\n", what, agent.why().c_str());
    return true;
  }
  std::ofstream(agent.root() / "small") << "small";
  vhandle worker = vworker_create(nullptr, nullptr, "idle-bench");
  vhandle mount = nullptr;
  const fshttp_mount_arg arg{300000, 0};
  if (!worker || vhttp_client_start(worker, nullptr, 256u << 10) != 0 || fshttp_mount(kMount, &arg, &mount) != 0) {
    std::printf("RATIO %s: n/a (set-up failed)\n", what);
    return true;
  }
  bool stat_ok = false;
  bench::on_vthread([&] {
    vufs_attr attr{};
    const std::string path = kMount + std::string("127.0.0.1:") + std::to_string(agent.port()) + "/small";
    stat_ok = vufs_stat(path.c_str(), &attr);
  });
  if (!stat_ok) {
    std::printf("RATIO %s: n/a (the stat failed)\n", what);
    return true;
  }
  const double share = idle_share("idle HTTP connection");
  vobj_release(mount);
  // The client and its worker stay: the connection may still be closing.
  return print_share(what, share);
}

}  // namespace

int main() {
  if (vsock_mount_platform() != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  bool met = idle_socket();
  met = idle_http() && met;
  return met ? 0 : 2;
}
