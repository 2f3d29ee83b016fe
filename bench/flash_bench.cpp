// Flash file system throughput on the RAM flash (4096-byte erase blocks,
// 256-byte program units), through vufs_write on a handle of the mount:
// - 8 MiB written sequentially in 4000-byte pieces in raw mode, record mode
//   and record mode with sealed records;
// - attach (the scan) of a record-mode device full of records, 8 and 64 MiB.
// Everything runs on a framework thread so that the store's lock is real.
// After the runs the program prints the ratios: record / raw throughput
// (target at least 0.40), sealed / record (target at least 0.50), and the
// attach time per MiB at both sizes with their quotient (it must stay near
// 1: the scan grows linearly).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/vthread.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_crypto.h"
#include "storage/flash_ram.h"
#include "storage/fsflash.h"

namespace {

constexpr uint32_t kErase = 4096;
constexpr uint32_t kUnit = 256;
constexpr uint32_t kPiece = 4000;
constexpr uint64_t kWriteBytes = 8u << 20;
constexpr uint64_t kMiB = 1u << 20;

// A RAM flash mounted at path with a handle; none of it on failure.
struct mounted_flash {
  vflash_ram* ram = nullptr;
  vflash_driver drv{};
  vhandle mount = nullptr;
  vhandle file = nullptr;

  // Mounts the device (made when ram is none) with the given mode.
  bool mount_at(const char* path) {
    vhandle type = vufs_find("fsflash");
    if (!type) return false;
    if (vufs_mount_at(&mount, path, type, &drv) != 0) {
      vobj_release(type);
      mount = nullptr;
      return false;
    }
    file = vufs_open(path, VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    return file != nullptr;
  }
  void unmount() {
    if (file) vufs_close(file);
    if (mount) vobj_release(mount);
    file = mount = nullptr;
  }
  ~mounted_flash() {
    unmount();
    vflash_ram_free(ram);
  }
};

// Device and store sizes: raw covers exactly the bytes written; record
// mode has the logical blocks for them and one spare block per 16 (the
// pool that rewrites move through).
bool make_device(mounted_flash& f, bool record, uint32_t key) {
  const uint64_t logical = (kWriteBytes + kPiece - 1) / kPiece;
  const uint64_t size = record ? (logical + logical / 16) * kErase : kWriteBytes;
  if (vflash_ram_create(size, kErase, &f.ram) != 0) return false;
  vflash_ram_describe(f.ram, kUnit, key, &f.drv);
  f.drv.record = record ? 1 : 0;
  f.drv.store_size = record ? logical * kErase : 0;
  return true;
}

uint32_t bench_key() {
  static const uint32_t key = [] {
    const uint8_t k[32] = {1, 2, 3};
    uint32_t id = 0;
    return vflash_key_import(k, sizeof k, &id) == 0 ? id : 0u;
  }();
  return key;
}

// Writes kWriteBytes in pieces from position 0; false on a short write.
bool write_all(vhandle file, const std::vector<char>& piece) {
  for (uint64_t pos = 0; pos < kWriteBytes; pos += kPiece) {
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kPiece, kWriteBytes - pos));
    uint64_t at = pos;
    const uint32_t want = len;
    if (!vufs_write(file, piece.data(), &len, &at, nullptr) || len != want) return false;
  }
  return true;
}

// range(0): 0 raw, 1 record, 2 sealed record.
void BM_flash_write(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::vector<char> piece(kPiece, 'w');
  bench::on_vthread([&] {
    if (vufs_builtin_types() != 0) {
      state.SkipWithError("built-in types");
      return;
    }
    mounted_flash f;
    const uint32_t key = mode == 2 ? bench_key() : 0;
    if ((mode == 2 && key == 0) || !make_device(f, mode != 0, key) || !f.mount_at("/bench_flash/write")) {
      state.SkipWithError("cannot mount the flash");
      return;
    }
    for (auto _ : state) {
      if (!write_all(f.file, piece)) {
        state.SkipWithError("short write");
        break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBytes));
}

// range(0): MiB of the device, all of it logical blocks holding records.
void BM_flash_attach(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  bench::on_vthread([&] {
    mounted_flash f;
    if (vufs_builtin_types() != 0 || vflash_ram_create(size, kErase, &f.ram) != 0) {
      state.SkipWithError("cannot make the device");
      return;
    }
    vflash_ram_describe(f.ram, kUnit, 0, &f.drv);
    f.drv.record = 1;
    f.drv.store_size = size;
    const std::string path = "/bench_flash/attach" + std::to_string(state.range(0));
    std::vector<char> block(kPiece, 'a');
    bool ok = f.mount_at(path.c_str());
    const uint64_t blocks = size / kErase;
    for (uint64_t b = 0; ok && b < blocks; ++b) {
      uint32_t len = kPiece;
      uint64_t at = b * kPiece;
      ok = vufs_write(f.file, block.data(), &len, &at, nullptr) && len == kPiece;
    }
    f.unmount();
    if (!ok) {
      state.SkipWithError("cannot fill the device");
      return;
    }
    for (auto _ : state) {
      if (!f.mount_at(path.c_str())) {
        state.SkipWithError("attach failed");
        break;
      }
      f.unmount();
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The loops run on another thread, so only wall-clock time means anything.
BENCHMARK(BM_flash_write)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_flash_attach)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using bench::target;
  bench::print_time_ratio(reporter, "flash record write throughput / raw", "BM_flash_write/0", "BM_flash_write/1",
                          "ms per 8 MiB", target::at_least, 0.40);
  bench::print_time_ratio(reporter, "flash sealed record write throughput / record", "BM_flash_write/1",
                          "BM_flash_write/2", "ms per 8 MiB", target::at_least, 0.50);
  const double a8 = reporter.best("BM_flash_attach/8"), a64 = reporter.best("BM_flash_attach/64");
  const double per8 = a8 / 8, per64 = a64 / 64;  // milliseconds per MiB
  bench::print_ratio("flash attach time per MiB, 64 MiB / 8 MiB", a8 > 0 && a64 > 0 ? per64 / per8 : 0,
                     bench::format("%.3f ms per MiB at 8 MiB, %.3f at 64 MiB; linear", per8, per64),
                     bench::target::at_most, 1.5);
  benchmark::Shutdown();
  return 0;
}
