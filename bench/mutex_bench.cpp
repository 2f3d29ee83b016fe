// Uncontended vmutex lock + unlock on a framework thread against
// std::recursive_mutex on the same kind of thread. After the runs the program
// prints the cost ratio (target: at most 3).
#include <cstdio>
#include <mutex>

#include "bench/bench_common.h"
#include "core/vsync.h"
#include "core/vthread.h"

namespace {

using bench::on_vthread;

void BM_recursive_mutex(benchmark::State& state) {
  std::recursive_mutex m;
  on_vthread([&] {
    for (auto _ : state) {
      m.lock();
      m.unlock();
    }
  });
}

void BM_vmutex(benchmark::State& state) {
  vhandle m = nullptr;
  if (vmutex_create(&m) != 0) {
    state.SkipWithError("vmutex_create failed");
    return;
  }
  on_vthread([&] {
    for (auto _ : state) {
      if (vmutex_lock(m, VTIMEOUT_INFINITE) != 0 || vmutex_unlock(m) != 0) {
        state.SkipWithError("vmutex failed");
        break;
      }
    }
  });
  vobj_release(m);
}

// The loops run on another thread, so only wall-clock time means anything.
BENCHMARK(BM_recursive_mutex)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_vmutex)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console output may end without a line break
  const double base = reporter.best("BM_recursive_mutex");
  const double own = reporter.best("BM_vmutex");
  bench::print_ratio("vmutex lock+unlock cost / std::recursive_mutex", base > 0 ? own / base : 0,
                     bench::format("%.1f ns vs %.1f ns", own, base), bench::target::at_most, 3.0);
  benchmark::Shutdown();
  return 0;
}
