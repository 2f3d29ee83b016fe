// RAM file throughput through vufs_write / vufs_read in 4 KiB and 64 KiB
// pieces against memcpy of the same pieces into (out of) a buffer of the same
// size, and open + close of a named RAM file by path. Everything runs on a
// framework thread so that the file locks are real. After the runs the
// program prints the throughput ratios (target at 64 KiB: at least 0.50 of
// memcpy's) and the opens per second (report only).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/vthread.h"
#include "fs/vufs.h"

namespace {

constexpr size_t kFileBytes = 1u << 20;  // the region the pieces cycle through
constexpr uint32_t kRWCreate = VUFS_READ | VUFS_WRITE | VUFS_CREATE;

using bench::on_vthread;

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

// Prints ram throughput / memcpy throughput for one direction and size.
void print_ratio(const bench::best_time_reporter& rep, const char* dir, int piece, bool targeted) {
  const std::string arg = "/" + std::to_string(piece);
  const double base = rep.best(std::string("BM_memcpy_") + dir + arg);
  const double own = rep.best(std::string("BM_ram_") + dir + arg);
  // Times are per piece: the throughput ratio is the inverse.
  bench::print_ratio(bench::format("ram %s %d KiB throughput / memcpy", dir, piece / 1024),
                     base > 0 && own > 0 ? base / own : 0,
                     base > 0 && own > 0 ? bench::format("%.0f ns vs %.0f ns per piece", own, base) : "a side did not run",
                     targeted ? bench::target::at_least : bench::target::none, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console output may end without a line break
  for (const char* dir : {"write", "read"}) {
    print_ratio(reporter, dir, 4096, false);
    print_ratio(reporter, dir, 65536, true);
  }
  const double oc = reporter.best("BM_ram_open_close");
  if (oc > 0)
    std::printf("RATE named RAM file open+close by path: %.0f per second (%.0f ns each); report only\n", 1e9 / oc, oc);
  else
    std::printf("RATE named RAM file open+close by path: n/a (did not run)\n");
  benchmark::Shutdown();
  return 0;
}
