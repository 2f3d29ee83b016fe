// littlefs file system throughput and lookups on the RAM flash (4096-byte
// erase blocks, 256-byte program units), through vufs paths of an "fslfs"
// mount on a raw flash file:
// - a 1 MiB file written in 4096-byte writes (opened truncated, closed),
//   then read back the same way, against raw-mode flash writes and reads
//   of the same bytes in the same pieces;
// - open + stat of one file in a directory of 10 files and of 1,000.
// Everything runs on a framework thread so that the locks are real. After
// the runs the program prints the ratios: littlefs / raw throughput for
// write (target at least 0.30) and read (target at least 0.50), and the
// lookup time at 1,000 files over the time at 10.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/vthread.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_ram.h"
#include "storage/fsflash.h"
#include "storage/fslfs.h"

namespace {

constexpr uint32_t kErase = 4096;
constexpr uint32_t kUnit = 256;
constexpr uint32_t kPiece = 4096;
constexpr uint64_t kFileBytes = 1u << 20;
constexpr uint32_t kVolumeBlocks = 1024;  // 4 MiB: the file, its rewrite and the metadata

// A RAM flash in raw mode with a handle on its "fsflash" mount, and
// optionally an "fslfs" mount (formatted) on that handle.
struct stack {
  vflash_ram* ram = nullptr;
  vflash_driver drv{};
  vhandle flash_mount = nullptr;
  vhandle flash = nullptr;
  fslfs_arg arg{};
  vhandle lfs_mount = nullptr;
  std::string root;

  bool mount(const std::string& name, uint64_t bytes, bool with_lfs) {
    if (vufs_builtin_types() != 0 || vflash_ram_create(bytes, kErase, &ram) != 0) return false;
    vflash_ram_describe(ram, kUnit, 0, &drv);
    const std::string flash_path = "/bench_lfs/flash_" + name;
    if (!bench::mount_type("fsflash", flash_path, &drv, &flash_mount)) return false;
    flash = vufs_open(flash_path.c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    if (!flash) return false;
    if (!with_lfs) return true;
    arg = fslfs_arg{flash, 1};
    root = "/bench_lfs/lfs_" + name + "/";
    return bench::mount_type("fslfs", root.substr(0, root.size() - 1), &arg, &lfs_mount);
  }
  ~stack() {
    if (lfs_mount) vobj_release(lfs_mount);
    if (flash) vufs_close(flash);
    if (flash_mount) vobj_release(flash_mount);
    vflash_ram_free(ram);
  }
};

// Moves kFileBytes in kPiece pieces from 0; positioned passes each piece's
// position as the user argument, else the file position runs on.
bool transfer(vhandle file, std::vector<char>& piece, bool write, bool positioned) {
  for (uint64_t pos = 0; pos < kFileBytes; pos += kPiece) {
    uint32_t len = kPiece;
    uint64_t at = pos;
    void* user = positioned ? &at : nullptr;
    const bool ok = write ? vufs_write(file, piece.data(), &len, user, nullptr)
                          : vufs_read(file, piece.data(), &len, user, nullptr);
    if (!ok || len != kPiece) return false;
  }
  return true;
}

// range(0): 0 write, 1 read.
void BM_raw(benchmark::State& state) {
  const bool write = state.range(0) == 0;
  std::vector<char> piece(kPiece, 'r');
  bench::on_vthread([&] {
    stack s;
    if (!s.mount(write ? "raw_w" : "raw_r", kFileBytes, false) || !transfer(s.flash, piece, true, true)) {
      state.SkipWithError("cannot set up the raw flash");
      return;
    }
    for (auto _ : state) {
      if (!transfer(s.flash, piece, write, true)) {
        state.SkipWithError("short transfer");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// range(0): 0 write (open truncated, write, close), 1 read (open, read, close).
void BM_lfs(benchmark::State& state) {
  const bool write = state.range(0) == 0;
  std::vector<char> piece(kPiece, 'l');
  bench::on_vthread([&] {
    stack s;
    if (!s.mount(write ? "lfs_w" : "lfs_r", uint64_t{kVolumeBlocks} * kErase, true)) {
      state.SkipWithError("cannot mount the volume");
      return;
    }
    const std::string path = s.root + "file.bin";
    auto once = [&](bool w) {
      const uint32_t mode = w ? VUFS_WRITE | VUFS_CREATE | VUFS_TRUNC : VUFS_READ;
      vhandle f = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
      if (!f) return false;
      const bool ok = transfer(f, piece, w, false);
      return vufs_close(f) && ok;
    };
    if (!once(true)) {
      state.SkipWithError("cannot write the file");
      return;
    }
    for (auto _ : state) {
      if (!once(write)) {
        state.SkipWithError("transfer failed");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// range(0): files in the directory. Each iteration opens and stats one of
// them, in turn.
void BM_lfs_lookup(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  bench::on_vthread([&] {
    stack s;
    if (!s.mount("lookup" + std::to_string(files), uint64_t{kVolumeBlocks} * kErase, true)) {
      state.SkipWithError("cannot mount the volume");
      return;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "dir/f%04d.txt", i);
      paths.push_back(s.root + name);
      vhandle f = vufs_open(paths.back().c_str(), VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
      uint32_t len = 4;
      if (!f || !vufs_write(f, "data", &len, nullptr, nullptr) || !vufs_close(f)) {
        state.SkipWithError("cannot fill the directory");
        return;
      }
    }
    size_t next = 0;
    for (auto _ : state) {
      const std::string& p = paths[next];
      next = (next + 7) % paths.size();
      vhandle f = vufs_open(p.c_str(), VUFS_READ, 0, nullptr, nullptr);
      vufs_attr a{};
      if (!f || !vufs_stat(p.c_str(), &a) || a.size != 4) {
        state.SkipWithError("lookup failed");
        break;
      }
      vufs_close(f);
    }
  });
}

// The loops run on another thread, so only wall-clock time means anything.
BENCHMARK(BM_raw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_lfs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_lfs_lookup)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter t;
  benchmark::RunSpecifiedBenchmarks(&t);
  using bench::target;
  bench::print_time_ratio(t, "littlefs write throughput / raw flash", "BM_raw/0", "BM_lfs/0", "us per MiB",
                          target::at_least, 0.30);
  bench::print_time_ratio(t, "littlefs read throughput / raw flash", "BM_raw/1", "BM_lfs/1", "us per MiB",
                          target::at_least, 0.50);
  bench::print_time_ratio(t, "littlefs open+stat, 1000 files / 10 files", "BM_lfs_lookup/1000", "BM_lfs_lookup/10",
                          "us", target::none);
  benchmark::Shutdown();
  return 0;
}
