// Round trip of an iocb posted to a worker's port and handled on the worker's
// thread (the poster waits on the iocb), against a std::condition_variable
// ping-pong between two threads. Prints the ratio of the median latencies;
// the target is at most 2.
//
// The benchmarks run on a framework thread: the iocb's lock and condition
// only work on threads that carry a framework record.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "bench/bench_common.h"
#include "core/vruntime.h"
#include "core/vthread.h"
#include "io/viocb.h"
#include "io/vworker.h"

namespace {

using bench::clock_type;

double worker_median = 0;
double condvar_median = 0;

// The priority vworker_create gives a worker's main thread.
constexpr uint8_t kWorkerPriority = 11;

verr_t idle_main(void*) { return 0; }
verr_t handle_ok(vhandle, void*, void*) { return 0; }

void BM_WorkerRoundTrip(benchmark::State& state) {
  vhandle w = vworker_create(idle_main, nullptr, "bench");
  vhandle iocb = viocb_create();
  if (!w || !iocb) {
    state.SkipWithError("worker or iocb not created");
    return;
  }
  viocb_fields(iocb)->handler = handle_ok;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    viocb_begin(iocb, nullptr);
    vworker_post(w, iocb, 1);
    verr_t result = -1;
    viocb_wait(iocb, VTIMEOUT_INFINITE, &result);
    samples.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
    benchmark::DoNotOptimize(result);
  }
  worker_median = bench::median(samples);
  state.counters["median_ns"] = worker_median;
  vobj_release(iocb);
  vobj_release(w);
}

void BM_CondvarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  enum class turn { ping, pong, quit } t = turn::pong;
  auto answer = [&] {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return t != turn::pong; });
      if (t == turn::quit) return;
      t = turn::pong;
      cv.notify_all();
    }
  };
  // The partner runs at the worker's priority, so that both sides of the
  // comparison get the same share of a busy machine.
  std::function<void()> partner_fn = answer;
  vhandle partner = bench::start_vthread(&partner_fn, kWorkerPriority, "pingpong");
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    {
      std::unique_lock lk(m);
      t = turn::ping;
      cv.notify_all();
      cv.wait(lk, [&] { return t == turn::pong; });
    }
    samples.push_back(std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  {
    std::lock_guard lk(m);
    t = turn::quit;
  }
  cv.notify_all();
  vthread_join(partner);
  vobj_release(partner);
  condvar_median = bench::median(samples);
  state.counters["median_ns"] = condvar_median;
}

BENCHMARK(BM_CondvarPingPong)->UseRealTime();
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::run_benchmarks_on_vthread();
  benchmark::Shutdown();
  std::printf("\n");
  bench::print_ratio("worker iocb round trip / condition-variable ping-pong (medians)",
                     condvar_median > 0 ? worker_median / condvar_median : 0,
                     bench::format("%.0f ns vs %.0f ns", worker_median, condvar_median), bench::target::at_most, 2.0);
  return 0;
}
