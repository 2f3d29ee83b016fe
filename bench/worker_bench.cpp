// Round trip of an iocb posted to a worker's port and handled on the worker's
// thread (the poster waits on the iocb), against a std::condition_variable
// ping-pong between two threads. Prints the ratio of the median latencies;
// the target is at most 2.
//
// The benchmarks run on a framework thread: the iocb's lock and condition
// only work on threads that carry a framework record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/vruntime.h"
#include "core/vthread.h"
#include "io/viocb.h"
#include "io/vworker.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median_ns(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

double worker_median = 0;
double condvar_median = 0;

// The priority vworker_create gives a worker's main thread.
constexpr uint8_t kWorkerPriority = 11;

template <class F>
void* call(void* f) {
  (*static_cast<F*>(f))();
  return nullptr;
}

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
  worker_median = median_ns(samples);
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
  vhandle partner = nullptr;
  if (vthread_create(&partner, call<decltype(answer)>, &answer, 0, 0, kWorkerPriority, "pingpong") != 0) {
    state.SkipWithError("partner thread not started");
    return;
  }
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
  condvar_median = median_ns(samples);
  state.counters["median_ns"] = condvar_median;
}

BENCHMARK(BM_CondvarPingPong)->UseRealTime();
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();

void* run_all(void*) {
  benchmark::RunSpecifiedBenchmarks();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (worker_median > 0 && condvar_median > 0)
    std::printf("worker round trip median %.0f ns, condition-variable ping-pong median %.0f ns, ratio %.2f (target <= 2)\n",
                worker_median, condvar_median, worker_median / condvar_median);
  return 0;
}
