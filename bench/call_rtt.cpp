// Round trip of one MAC service call through the capture interface: the
// request leaves through the device file (vufs_call), a station answers with
// its built-in service (command 0, "xxx"), and the caller wakes from
// viocb_wait. Only the call is timed, not the start of a process.
//
// Needs a live link to a station, so it takes the interface and the peer on
// its command line and is run by bench/net_bench.sh inside a network
// namespace it creates:
//   bench_call_rtt --ifname=wd0 --peer=02:00:00:00:00:02 [--baseline-us=X]
// With --baseline-us (ping's median round trip over the same link, measured
// by the script in the same run) it prints the ratio of the medians; the
// target is at most 3.
//
// The calls run on a framework thread: the iocb's lock and condition only
// work on threads that carry a framework record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/vthread.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "netif/vmac_engine.h"
#include "netif/vnetif.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string g_ifname;
uint8_t g_peer[6] = {};
double g_baseline_us = 0;
double g_median_us = 0;

double g_p90_us = 0;
double g_p99_us = 0;

// The q-quantile (0..1) of the samples (reordered).
double quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

bool parse_mac(const char* text, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xff) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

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

void BM_CallRoundTrip(benchmark::State& state) {
  vhandle file = nullptr;
  if (vnetif_setup_on(g_ifname.c_str(), &file) != 0) {
    state.SkipWithError("interface set-up failed");
    return;
  }
  vmac_request req{};
  std::memcpy(req.dst_mac, g_peer, sizeof req.dst_mac);
  vhandle iocb = viocb_create();
  if (!iocb) {
    vufs_close(file);
    state.SkipWithError("no iocb");
    return;
  }
  viocb_fields(iocb)->user_data = &req;
  for (int i = 0; i < 50; ++i) {  // warm-up: caches, the bridge's tables, thread wake-ups
    if (one_call(file, iocb) != 0) {
      state.SkipWithError("the peer does not answer");
      vobj_release(iocb);
      vufs_close(file);
      return;
    }
  }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    const verr_t rc = one_call(file, iocb);
    samples.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    if (rc != 0) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  g_median_us = quantile(samples, 0.5);
  g_p90_us = quantile(samples, 0.9);
  g_p99_us = quantile(samples, 0.99);
  state.counters["median_us"] = g_median_us;
  state.counters["p90_us"] = g_p90_us;
  state.counters["p99_us"] = g_p99_us;
  vobj_release(iocb);
  vufs_close(file);
}

BENCHMARK(BM_CallRoundTrip)->UseRealTime()->MinTime(2.0);

void* run_all(void*) {
  benchmark::RunSpecifiedBenchmarks();
  return nullptr;
}

// Takes --ifname, --peer and --baseline-us out of argv.
bool parse_own_arguments(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--ifname=", 9) == 0) {
      g_ifname = a + 9;
    } else if (std::strncmp(a, "--peer=", 7) == 0) {
      if (!parse_mac(a + 7, g_peer)) return false;
    } else if (std::strncmp(a, "--baseline-us=", 14) == 0) {
      g_baseline_us = std::strtod(a + 14, nullptr);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return !g_ifname.empty() && std::any_of(g_peer, g_peer + 6, [](uint8_t b) { return b != 0; });
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_own_arguments(&argc, argv)) {
    std::fprintf(stderr, "usage: %s --ifname=IFNAME --peer=MAC [--baseline-us=US] [benchmark flags]\n"
                         "Run inside a network namespace whose IFNAME reaches a station (bench/net_bench.sh).\n",
                 argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vhandle t = nullptr;
  if (vthread_create(&t, run_all, nullptr, 0, 0, 16, "bench") != 0) {
    std::fprintf(stderr, "cannot start the benchmark thread\n");
    return 1;
  }
  vthread_join(t);
  vobj_release(t);
  benchmark::Shutdown();
  if (g_median_us > 0) {
    std::printf("call round trip median %.1f us (90th percentile %.1f us, 99th %.1f us)\n", g_median_us, g_p90_us,
                g_p99_us);
    if (g_baseline_us > 0)
      std::printf("ping round trip median %.1f us, ratio %.2f (target <= 3)\n", g_baseline_us,
                  g_median_us / g_baseline_us);
  }
  std::fflush(stdout);
  return g_median_us > 0 ? 0 : 1;
}
