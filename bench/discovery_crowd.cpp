// Discovery on a crowded segment: a broadcast call of wiredial answered by
// N stations in one burst (the crowd emulator of the tests, one AF_PACKET
// process answering from N MACs), on a veth pair between two namespaces that
// bench/crowd_bench.sh makes. Per round it measures
//   - the stations wiredial lists, each exactly once with its own data,
//     against the N answers sent (target: all of them);
//   - the time from the first to the last answer line wiredial prints,
//     against the burst's own duration: first to last answer as a raw
//     capture in the caller's namespace saw them arrive (kernel receive
//     stamps of the same run);
//   - how long after the burst's last frame the last line came out.
// Targets: every station listed in every round; printing takes at most twice
// the burst's duration (median of the rounds), i.e. lines come out about as
// fast as the answers arrive.
//
//   bench_discovery_crowd --tool=PATH --caller-netns=NS --crowd-netns=NS
//                         [--ifname=wd0] [--stations=10000] [--rounds=3]
//
// The raw capture reads nothing while the burst runs (its socket buffer is
// made large enough to keep every frame), so it takes no CPU from the tool.
// Prints one line per round and RATIO lines; exits 1 when a target is missed
// or a round could not run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "tests/tools/crowd_emulator.h"

namespace {

struct options {
  std::string tool;
  std::string caller_ns;
  std::string crowd_ns;
  std::string ifname = "wd0";
  uint32_t stations = 10000;
  int rounds = 3;
};

double now_realtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A raw capture of the protocol's incoming frames in the caller's namespace,
// stamped by the kernel on arrival and kept in the socket until read.
class raw_capture {
 public:
  ~raw_capture() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens inside ns (on a helper thread, so this thread stays where it is).
  bool open(const std::string& ns, const std::string& ifname) {
    bool ok = false;
    std::thread([&] {
      if (!bench::enter_netns(ns)) return;
      fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(crowd::kEtherType));
      if (fd_ < 0) return;
      ifreq ifr{};
      std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
      if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) return;
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(crowd::kEtherType);
      sll.sll_ifindex = ifr.ifr_ifindex;
      const int one = 1, buffer = 256 << 20;
      ok = bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0 &&
           setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) == 0 &&
           setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0 &&
           setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) == 0;
    }).join();
    return ok;
  }

  // Reads what the socket kept: the answers seen, their first and last
  // arrival (realtime seconds) and the frames the kernel dropped.
  void drain(size_t* answers, double* first, double* last, unsigned* drops) {
    *answers = 0;
    *first = *last = 0;
    uint8_t buf[VMAC_MAX_FRAME + 64];
    char control[256];
    for (size_t n = 0; n < 10000000; ++n) {  // bounded by what the buffer can hold
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t r = recvmsg(fd_, &m, MSG_DONTWAIT);
      if (r < 0) break;
      if (r < static_cast<ssize_t>(VMAC_HEADER_SIZE) || buf[32] != VMAC_KIND_ANSWER) continue;
      double at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
      }
      if (*answers == 0) *first = at;
      *last = at;
      ++*answers;
    }
    tpacket_stats st{};
    socklen_t len = sizeof st;
    *drops = getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 ? st.tp_drops : 0;
  }

 private:
  int fd_ = -1;
};

// Forks a child that runs fn inside ns and exits with its result.
template <class Fn>
pid_t fork_in(const std::string& ns, Fn fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(bench::enter_netns(ns) ? fn() : 125);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct round_result {
  bool ran = false;
  size_t listed = 0;       // distinct stations listed with their own data
  size_t lines = 0;        // every line printed
  double print_span = 0;   // first to last answer line, seconds
  double burst_span = 0;   // first to last answer captured, seconds
  double tail = 0;         // last line after the last captured answer, seconds
  size_t captured = 0;
  unsigned capture_drops = 0;
};

round_result run_round(const options& o) {
  round_result res;
  raw_capture cap;
  if (!cap.open(o.caller_ns, o.ifname)) {
    std::fprintf(stderr, "the raw capture does not open in %s\n", o.caller_ns.c_str());
    return res;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return res;
  const pid_t crowd_pid = fork_in(o.crowd_ns, [&] {
    crowd::emulator e;
    std::string why;
    if (!e.open(o.ifname, &why)) {
      std::fprintf(stderr, "crowd: %s\n", why.c_str());
      return 2;
    }
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) return 3;
    return e.answer_next_call(o.stations, 20000) == static_cast<long>(o.stations) ? 0 : 1;
  });
  close(ready[1]);
  char go = 0;
  pollfd rp{ready[0], POLLIN, 0};
  const bool listening = poll(&rp, 1, 10000) == 1 && read(ready[0], &go, 1) == 1;
  close(ready[0]);
  if (!listening) {
    std::fprintf(stderr, "the crowd did not start\n");
    kill(crowd_pid, SIGKILL);
    wait_exit(crowd_pid);
    return res;
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  const std::string iface = "-i" + o.ifname;
  const pid_t tool_pid = fork_in(o.caller_ns, [&] {
    dup2(out[1], 1);
    execl(o.tool.c_str(), o.tool.c_str(), iface.c_str(), "-tff:ff:ff:ff:ff:ff", static_cast<char*>(nullptr));
    return 127;
  });
  close(out[1]);
  std::string text, pending;
  std::set<std::string> expected;
  for (uint32_t k = 0; k < o.stations; ++k) expected.insert(crowd::station_line(k));
  std::set<std::string> seen;
  double first_line = 0, last_line = 0;
  char buf[1 << 16];
  for (;;) {  // ends with the tool's output
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = now_realtime();
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find("\r\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::string line = pending.substr(0, end);
      if (res.lines++ == 0) first_line = at;
      last_line = at;
      if (expected.count(line) && seen.insert(line).second) ++res.listed;
    }
  }
  close(out[0]);
  const int tool_code = wait_exit(tool_pid);
  const int crowd_code = wait_exit(crowd_pid);
  if (tool_code != 0 || crowd_code != 0) {
    std::fprintf(stderr, "wiredial exited with %d, the crowd with %d\n", tool_code, crowd_code);
    return res;
  }
  double first_frame = 0, last_frame = 0;
  cap.drain(&res.captured, &first_frame, &last_frame, &res.capture_drops);
  res.print_span = last_line - first_line;
  res.burst_span = last_frame - first_frame;
  res.tail = last_line - last_frame;
  res.ran = true;
  return res;
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--tool")) o->tool = v;
    else if (const char* v = value("--caller-netns")) o->caller_ns = v;
    else if (const char* v = value("--crowd-netns")) o->crowd_ns = v;
    else if (const char* v = value("--ifname")) o->ifname = v;
    else if (const char* v = value("--stations")) o->stations = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    else if (const char* v = value("--rounds")) o->rounds = std::atoi(v);
    else return false;
  }
  return !o->tool.empty() && !o->caller_ns.empty() && !o->crowd_ns.empty() && o->stations > 0 &&
         o->stations <= crowd::kMaxStations && o->rounds > 0 && o->rounds <= 100;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: bench_discovery_crowd --tool=PATH --caller-netns=NS --crowd-netns=NS [--ifname=wd0] "
                 "[--stations=10000] [--rounds=3]\n");
    return 2;
  }
  std::vector<round_result> rounds;
  for (int r = 0; r < o.rounds; ++r) {
    const round_result res = run_round(o);
    if (!res.ran) return 1;
    std::printf("round %d: %zu of %u stations listed (%zu lines), printed in %.1f ms, burst %.1f ms as captured "
                "(%zu answers, %u dropped by the capture), last line %.1f ms after the last answer\n",
                r + 1, res.listed, o.stations, res.lines, res.print_span * 1e3, res.burst_span * 1e3, res.captured,
                res.capture_drops, res.tail * 1e3);
    std::fflush(stdout);
    rounds.push_back(res);
  }
  size_t fewest = o.stations;
  std::vector<double> ratios, tails;
  for (const round_result& r : rounds) {
    fewest = std::min(fewest, r.listed);
    if (r.burst_span > 0) ratios.push_back(r.print_span / r.burst_span);
    tails.push_back(r.tail * 1e3);
  }
  bool ok = bench::print_ratio("discovery stations listed / answered in one burst (fewest of the rounds)",
                               static_cast<double>(fewest) / o.stations,
                               bench::format("%zu of %u", fewest, o.stations), bench::target::at_least, 1.0);
  const double ratio = bench::median(ratios);
  ok &= bench::print_ratio("discovery first-to-last answer printed / burst duration as captured (median)", ratio,
                           bench::format("%u stations, last line %.1f ms after the burst (median)", o.stations,
                                         bench::median(tails)),
                           bench::target::at_most, 2.0);
  return ok ? 0 : 1;
}
