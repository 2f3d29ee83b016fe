// The layer-2 floor: the fastest request/response two user processes can
// make over a link, against which the network figures are measured. One
// process sends a 60-byte frame on an AF_PACKET socket, the other echoes it;
// both block in their receives, so each side wakes one thread per frame.
//
//   bench_l2_floor echo --ifname=wd0 [--netns=NS] [--idle-exit-ms=N]
//   bench_l2_floor ping --ifname=wd0 --peer=MAC [--netns=NS] [--count=N]
//   bench_l2_floor flood --ifname=wd0 --peer=MAC [--netns=NS] [--rate=N] [--seconds=S]
//
// echo answers until killed (or after N ms without a frame). ping makes N
// round trips (default 2000, after 100 for warm-up) and prints
//   "floor round trip median X us (90th percentile Y us, 99th Z us)".
// flood sends N frames a second (default 50000) of an unrelated EtherType to
// the peer for S seconds (default 10), in bursts every millisecond, to load
// the peer's link with traffic that is not its own.
// bench/net_bench.sh runs the echo beside the station; bench_call_rtt pings
// it itself, interleaved with the calls.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

// EtherType of the flood: the second IEEE local experimental one, which
// nothing on the link listens to.
constexpr uint16_t kFloodEtherType = 0x88B6;

int flood(const std::string& ifname, const uint8_t peer[6], int rate, int seconds) {
  bench::l2_socket sock;
  if (!sock.open(ifname)) return 1;
  uint8_t frame[bench::kFloorFrame] = {};
  std::memcpy(frame, peer, 6);
  std::memcpy(frame + 6, sock.mac(), 6);
  frame[12] = kFloodEtherType >> 8;
  frame[13] = kFloodEtherType & 0xff;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long total_ms = 1000L * seconds;
  long sent = 0;
  for (long ms = 0; ms < total_ms; ++ms) {
    const long due = static_cast<long>(static_cast<double>(rate) * static_cast<double>(ms + 1) / 1000.0);
    for (; sent < due; ++sent) {
      std::memcpy(frame + 14, &sent, sizeof sent);
      sock.send(frame, sizeof frame);
    }
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  std::printf("flood sent %ld frames in %d s\n", sent, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s echo|ping|flood --ifname=IF [--peer=MAC] [--netns=NS] [--count=N] [--rate=N] [--seconds=S] [--idle-exit-ms=N]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::string ifname, netns;
  uint8_t peer[6] = {};
  bool have_peer = false;
  int count = 2000;
  int idle_exit_ms = 0;
  int rate = 50000;
  int seconds = 10;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--ifname=", 9) == 0)
      ifname = a + 9;
    else if (std::strncmp(a, "--netns=", 8) == 0)
      netns = a + 8;
    else if (std::strncmp(a, "--peer=", 7) == 0)
      have_peer = bench::parse_mac(a + 7, peer);
    else if (std::strncmp(a, "--count=", 8) == 0)
      count = std::max(1, std::atoi(a + 8));
    else if (std::strncmp(a, "--rate=", 7) == 0)
      rate = std::clamp(std::atoi(a + 7), 1, 10000000);
    else if (std::strncmp(a, "--seconds=", 10) == 0)
      seconds = std::clamp(std::atoi(a + 10), 1, 3600);
    else if (std::strncmp(a, "--idle-exit-ms=", 15) == 0)
      idle_exit_ms = std::max(0, std::atoi(a + 15));
    else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], a);
      return 2;
    }
  }
  if (ifname.empty()) {
    std::fprintf(stderr, "%s: --ifname is required\n", argv[0]);
    return 2;
  }
  if (!netns.empty() && !bench::enter_netns(netns)) return 1;

  if (mode == "echo") return bench::l2_echo(ifname, idle_exit_ms);
  if ((mode != "ping" && mode != "flood") || !have_peer) {
    std::fprintf(stderr, "%s: ping and flood need --peer=MAC\n", argv[0]);
    return 2;
  }
  if (mode == "flood") return flood(ifname, peer, rate, seconds);
  bench::l2_pinger pinger;
  if (!pinger.open(ifname, peer)) return 1;
  for (int i = 0; i < 100; ++i) {
    if (pinger.round_trip() < 0) {
      std::fprintf(stderr, "%s: no echo from the peer\n", argv[0]);
      return 1;
    }
  }
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double us = pinger.round_trip();
    if (us < 0) {
      std::fprintf(stderr, "%s: an echo was lost\n", argv[0]);
      return 1;
    }
    samples.push_back(us);
  }
  const double p50 = bench::median(samples);
  const double p90 = bench::quantile(samples, 0.9);
  const double p99 = bench::quantile(samples, 0.99);
  std::printf("floor round trip median %.1f us (90th percentile %.1f us, 99th %.1f us)\n", p50, p90, p99);
  return 0;
}
