// RAM file throughput through vufs_write / vufs_read in 4 KiB and 64 KiB
// pieces against memcpy of the same pieces into (out of) a buffer of the same
// size, and open + close of a named RAM file by path. Everything runs on a
// framework thread so that the file locks are real. After the runs the
// program prints the throughput ratios (target at 64 KiB: at least 0.50 of
// memcpy's) and the opens per second (report only).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/vthread.h"
#include "fs/vufs.h"

namespace {

constexpr size_t kFileBytes = 1u << 20;  // the region the pieces cycle through
constexpr uint32_t kRWCreate = VUFS_READ | VUFS_WRITE | VUFS_CREATE;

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

void BM_memcpy_write(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> src(piece, 'w');
  std::vector<char> file(kFileBytes);
  on_vthread([&] {
    size_t pos = 0;
    for (auto _ : state) {
      if (pos + piece > kFileBytes) pos = 0;
      std::memcpy(file.data() + pos, src.data(), piece);
      benchmark::DoNotOptimize(file.data());
      benchmark::ClobberMemory();
      pos += piece;
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

void BM_memcpy_read(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> dst(piece);
  std::vector<char> file(kFileBytes, 'r');
  on_vthread([&] {
    size_t pos = 0;
    for (auto _ : state) {
      if (pos + piece > kFileBytes) pos = 0;
      std::memcpy(dst.data(), file.data() + pos, piece);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
      pos += piece;
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

// An unnamed RAM file already holding kFileBytes, or none (error reported).
vhandle filled_file(benchmark::State& state) {
  vhandle f = vufs_open(VUFS_RAM_PREFIX ".", kRWCreate, 0, nullptr, nullptr);
  int64_t size = kFileBytes;
  int64_t zero = 0;
  if (!f || !vufs_truncate(f, &size) || !vufs_seek(f, &zero)) {
    state.SkipWithError("cannot set up the RAM file");
    if (f) vufs_close(f);
    return nullptr;
  }
  return f;
}

template <bool Write>
void ram_io(benchmark::State& state) {
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  std::vector<char> buf(piece, 'w');
  on_vthread([&] {
    vhandle f = filled_file(state);
    if (!f) return;
    uint64_t pos = 0;
    for (auto _ : state) {
      if (pos + piece > kFileBytes) {
        int64_t zero = 0;
        vufs_seek(f, &zero);
        pos = 0;
      }
      uint32_t len = piece;
      const bool ok = Write ? vufs_write(f, buf.data(), &len, nullptr, nullptr)
                            : vufs_read(f, buf.data(), &len, nullptr, nullptr);
      if (!ok || len != piece) {
        state.SkipWithError("short or failed transfer");
        break;
      }
      pos += piece;
    }
    vufs_close(f);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

void BM_ram_write(benchmark::State& state) { ram_io<true>(state); }
void BM_ram_read(benchmark::State& state) { ram_io<false>(state); }

void BM_ram_open_close(benchmark::State& state) {
  on_vthread([&] {
    const char* path = VUFS_RAM_PREFIX "bench-open-close";
    vhandle f = vufs_open(path, kRWCreate, 0, nullptr, nullptr);
    if (!f) {
      state.SkipWithError("cannot create the named file");
      return;
    }
    vufs_close(f);
    for (auto _ : state) {
      f = vufs_open(path, VUFS_READ | VUFS_SHARE_READ, 0, nullptr, nullptr);
      if (!f || !vufs_close(f)) {
        state.SkipWithError("open or close failed");
        break;
      }
    }
    vufs_remove(path);
  });
  state.SetItemsProcessed(state.iterations());
}

// The loops run on another thread, so only wall-clock time means anything.
BENCHMARK(BM_memcpy_write)->Arg(4096)->Arg(65536)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ram_write)->Arg(4096)->Arg(65536)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_memcpy_read)->Arg(4096)->Arg(65536)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ram_read)->Arg(4096)->Arg(65536)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ram_open_close)->UseRealTime()->Repetitions(3);

// Console output plus the best time per iteration of each run name.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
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

// Prints ram throughput / memcpy throughput for one direction and size.
void print_ratio(const ratio_reporter& rep, const char* dir, int piece, bool targeted) {
  const std::string arg = "/" + std::to_string(piece);
  const double base = rep.best(std::string("BM_memcpy_") + dir + arg);
  const double own = rep.best(std::string("BM_ram_") + dir + arg);
  if (base <= 0 || own <= 0) {
    std::printf("RATIO ram %s %d KiB throughput / memcpy: n/a (a side did not run)\n", dir, piece / 1024);
    return;
  }
  const double ratio = base / own;  // times are per piece: throughput ratio is the inverse
  std::printf("RATIO ram %s %d KiB throughput / memcpy: %.2f (%.0f ns vs %.0f ns per piece)", dir, piece / 1024,
              ratio, own, base);
  if (targeted)
    std::printf("; target >= 0.50 %s\n", ratio >= 0.5 ? "OK" : "MISSED");
  else
    std::printf("; report only\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* dir : {"write", "read"}) {
    print_ratio(reporter, dir, 4096, false);
    print_ratio(reporter, dir, 65536, true);
  }
  const double oc = reporter.best("BM_ram_open_close/");
  if (oc > 0)
    std::printf("RATE named RAM file open+close by path: %.0f per second (%.0f ns each); report only\n", 1e9 / oc, oc);
  else
    std::printf("RATE named RAM file open+close by path: n/a (did not run)\n");
  benchmark::Shutdown();
  return 0;
}
