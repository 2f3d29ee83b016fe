// Round trip of one MAC service call through the capture interface against
// the layer-2 floor on the same link, measured in the same run. A call leaves
// through the device file (vufs_call), a station answers with its built-in
// service (command 0, "xxx"), and the caller wakes from viocb_wait; only the
// call is timed, not the start of a process. The floor is a bare 60-byte
// AF_PACKET frame echoed by bench_l2_floor on the station's side.
//
// The two are measured in alternating rounds (floor, calls, floor, calls,
// ...) so that both see the same load of a shared machine; the target is a
// call median of at most 3 times the floor median.
//
//   bench_call_rtt --ifname=wd0 --peer=MAC [--netns=NS] [--rounds=N] [--per-round=N]
//                  [--idle-seconds=N]
//
// After the rounds the interface stays open with nothing to do for N seconds
// (default 5) and the process's CPU time over them is printed as
//   "idle interface cpu X s in Y s".
// Needs a live link to a station that also runs the floor's echo, so it is
// run by bench/net_bench.sh inside a network namespace that script creates.
// Prints the medians, the ratio line, and "floor median X us" last, for the
// script's other bounds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "netif/vmac_engine.h"
#include "netif/vnetif.h"

namespace {

struct options {
  std::string ifname;
  std::string netns;
  uint8_t peer[6] = {};
  int rounds = 20;
  int per_round = 250;
  int idle_seconds = 5;
};

// One call to the peer's built-in service with iocb; the result or the
// wait's failure.
verr_t one_call(vhandle file, vhandle iocb) {
  uint8_t buf[VNETIF_CALL_CAPACITY] = {};
  uint32_t len = 0;
  if (!vufs_call(file, 0, buf, &len, sizeof buf, nullptr, iocb) && verr_get() != VERR_PENDING) return verr_get();
  verr_t result = 0;
  if (verr_t rc = viocb_wait(iocb, 30000, &result); rc != 0) return rc;
  return result;
}

struct samples {
  std::vector<double> floor_us;
  std::vector<double> call_us;
  double idle_cpu_s = 0;   // process CPU time while the interface sat idle
  double idle_wall_s = 0;
  std::string error;
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs on a framework thread: the device, warm-up, then the rounds.
void measure(const options& o, samples* out) {
  bench::l2_pinger pinger;
  if (!pinger.open(o.ifname, o.peer)) {
    out->error = "the floor's socket did not open";
    return;
  }
  vhandle file = nullptr;
  if (vnetif_setup_on(o.ifname.c_str(), &file) != 0) {
    out->error = "interface set-up failed";
    return;
  }
  vmac_request req{};
  std::memcpy(req.dst_mac, o.peer, sizeof req.dst_mac);
  vhandle iocb = viocb_create();
  if (!iocb) {
    vufs_close(file);
    out->error = "no iocb";
    return;
  }
  viocb_fields(iocb)->user_data = &req;
  for (int i = 0; i < 100 && out->error.empty(); ++i) {  // warm-up: caches, the bridge's tables, wake-ups
    if (one_call(file, iocb) != 0) out->error = "the station does not answer";
    if (pinger.round_trip() < 0) out->error = "the floor's echo does not answer";
  }
  for (int r = 0; r < o.rounds && out->error.empty(); ++r) {
    for (int i = 0; i < o.per_round; ++i) {
      const double us = pinger.round_trip();
      if (us < 0) {
        out->error = "a floor echo was lost";
        break;
      }
      out->floor_us.push_back(us);
    }
    for (int i = 0; i < o.per_round && out->error.empty(); ++i) {
      const auto t0 = bench::clock_type::now();
      const verr_t rc = one_call(file, iocb);
      out->call_us.push_back(bench::micros_since(t0));
      if (rc != 0) out->error = bench::format("a call failed (%d)", rc);
    }
  }
  if (out->error.empty() && o.idle_seconds > 0) {
    // The open interface with nothing to do, right after the traffic.
    const auto t0 = bench::clock_type::now();
    const double c0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
    out->idle_cpu_s = process_cpu_seconds() - c0;
    out->idle_wall_s = bench::micros_since(t0) / 1e6;
  }
  vobj_release(iocb);
  vufs_close(file);
}

bool parse(int argc, char** argv, options* o) {
  bool have_peer = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--ifname=", 9) == 0)
      o->ifname = a + 9;
    else if (std::strncmp(a, "--netns=", 8) == 0)
      o->netns = a + 8;
    else if (std::strncmp(a, "--peer=", 7) == 0)
      have_peer = bench::parse_mac(a + 7, o->peer);
    else if (std::strncmp(a, "--rounds=", 9) == 0)
      o->rounds = std::max(1, std::atoi(a + 9));
    else if (std::strncmp(a, "--per-round=", 12) == 0)
      o->per_round = std::max(1, std::atoi(a + 12));
    else if (std::strncmp(a, "--idle-seconds=", 15) == 0)
      o->idle_seconds = std::max(0, std::atoi(a + 15));
    else
      return false;
  }
  return !o->ifname.empty() && have_peer;
}

void print_spread(const char* what, std::vector<double>& s) {
  const double p50 = bench::median(s);
  const double p90 = bench::quantile(s, 0.9);
  const double p99 = bench::quantile(s, 0.99);
  std::printf("%s round trip median %.1f us (90th percentile %.1f us, 99th %.1f us; %zu samples)\n", what, p50, p90,
              p99, s.size());
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --ifname=IFNAME --peer=MAC [--netns=NS] [--rounds=N] [--per-round=N] [--idle-seconds=N]\n"
                 "Run where IFNAME reaches a station and bench_l2_floor echo (bench/net_bench.sh).\n",
                 argv[0]);
    return 2;
  }
  if (!o.netns.empty() && !bench::enter_netns(o.netns)) return 1;
  samples s;
  bench::on_vthread([&] { measure(o, &s); });
  if (!s.error.empty()) {
    std::fprintf(stderr, "bench_call_rtt: %s\n", s.error.c_str());
    return 1;
  }
  print_spread("floor", s.floor_us);
  print_spread("call", s.call_us);
  const double floor_us = bench::median(s.floor_us);
  const double call_us = bench::median(s.call_us);
  bench::print_ratio("call round trip / layer-2 floor round trip (medians)", call_us / floor_us,
                     bench::format("%.1f us vs %.1f us", call_us, floor_us), bench::target::at_most, 3.0);
  if (s.idle_wall_s > 0) std::printf("idle interface cpu %.3f s in %.2f s\n", s.idle_cpu_s, s.idle_wall_s);
  std::printf("floor median %.2f us\n", floor_us);
  return 0;
}
