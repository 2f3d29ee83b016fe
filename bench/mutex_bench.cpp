// Uncontended vmutex lock + unlock on a framework thread against
// std::recursive_mutex on the same kind of thread. After the runs the program
// prints the cost ratio (target: at most 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/vsync.h"
#include "core/vthread.h"

namespace {

// Runs fn on a framework thread of normal priority and waits for it: vmutex
// locks act only on threads with a vthread record.
void on_vthread(std::function<void()> fn) {
  vhandle t = nullptr;
  if (vthread_create(&t, [](void* p) -> void* { (*static_cast<std::function<void()>*>(p))(); return nullptr; },
                     &fn, 0, 0, 16, "bench") != 0) {
    std::fprintf(stderr, "vthread_create failed\n");
    std::abort();
  }
  vthread_join(t);
  vobj_release(t);
}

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

// Console output plus the best time per iteration of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string& name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console output may end without a line break
  const double base = reporter.best("BM_recursive_mutex");
  const double own = reporter.best("BM_vmutex");
  if (base > 0 && own > 0)
    std::printf("RATIO vmutex lock+unlock cost / std::recursive_mutex: %.2f (%.1f ns vs %.1f ns; target <= 3.00) %s\n",
                own / base, own, base, own / base <= 3.0 ? "OK" : "MISSED");
  else
    std::printf("RATIO vmutex lock+unlock cost / std::recursive_mutex: n/a (a side did not run)\n");
  benchmark::Shutdown();
  return 0;
}
