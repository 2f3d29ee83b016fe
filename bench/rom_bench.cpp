// The ROM file system on images held in RAM files:
//  - reading every file of a 20 MiB image of 200 files (open, 64 KiB reads
//    to the end, close) against memcpy of the same bytes out of the image
//    buffer in the same pieces (target: at least 0.50 of memcpy's
//    throughput);
//  - looking a name up (vufs_stat) in a directory of 10,000 entries against
//    one of 100, both reported per lookup. The bisection keeps the ratio to a
//    few times where a linear search would give about 100 (target at most
//    8): the large directory takes seven bisection steps of two image reads
//    before the last 128 children come in one read, the small one only
//    that read and the root's;
//  - opening and closing every file of the first image without reading
//    (report only: the share of the reads that goes to lookups).
// Everything runs on a framework thread so that the locks are real.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "tests/fs/rom_image.h"

namespace {

constexpr int kFiles = 200;
constexpr size_t kFileBytes = (20u << 20) / kFiles;  // 20 MiB in all
constexpr uint32_t kPiece = 64 * 1024;

using bench::on_vthread;

struct image {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> files;  // content offset and size, in name order
  vhandle mount = nullptr;
};

std::string file_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%05d", i);
  return name;
}

// An image of count files of size bytes each, mounted at path through a RAM
// file; none on failure (message on standard error).
image* make_image(const char* path, int count, size_t size) {
  auto* img = new image;
  std::vector<rom_image::node> kids;
  for (int i = 0; i < count; ++i) kids.push_back(rom_image::file(file_name(i), std::string(size, char('a' + i % 26))));
  img->bytes = rom_image::build(rom_image::dir("vromfs", std::move(kids)));
  const vromfs_entry root = rom_image::entry_at(img->bytes, 0);
  for (int i = 0; i < count; ++i) {
    const vromfs_entry e = rom_image::entry_at(img->bytes, root.data_off + uint64_t(i) * VROMFS_ENTRY_SIZE);
    img->files.emplace_back(e.data_off, e.size);
  }
  bool ok = false;
  on_vthread([&] {
    vhandle ram = vufs_open(VUFS_RAM_PREFIX ".", VUFS_READ | VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
    if (!ram) return;
    uint32_t max = static_cast<uint32_t>(img->bytes.size() + 4096), len = sizeof max;
    len = 4;
    vufs_setopt(ram, 0, &max, &len);  // the default maximum is 4 MiB
    len = static_cast<uint32_t>(img->bytes.size());
    ok = vufs_write(ram, img->bytes.data(), &len, nullptr, nullptr) && len == img->bytes.size() &&
         fsrom_mount(path, ram, &img->mount) == 0;
    vufs_close(ram);
  });
  if (!ok) std::fprintf(stderr, "cannot mount the image at %s\n", path);
  return img;
}

image& big_files() {
  static image* img = make_image("/benchrom/files", kFiles, kFileBytes);
  return *img;
}

void BM_memcpy_image(benchmark::State& state) {
  image& img = big_files();
  std::vector<char> dst(kPiece);
  for (auto _ : state) {
    for (const auto& [off, size] : img.files) {
      for (uint64_t pos = 0; pos < size; pos += kPiece) {
        const size_t n = std::min<uint64_t>(kPiece, size - pos);
        std::memcpy(dst.data(), img.bytes.data() + off + pos, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileBytes));
}

void BM_rom_read(benchmark::State& state) {
  image& img = big_files();
  std::vector<char> dst(kPiece);
  on_vthread([&] {
    for (auto _ : state) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/benchrom/files/" + file_name(i);
        vhandle f = vufs_open(path.c_str(), VUFS_READ, 0, nullptr, nullptr);
        uint64_t got = 0;
        for (uint32_t len = kPiece; f && len > 0; got += len) {
          len = kPiece;
          if (!vufs_read(f, dst.data(), &len, nullptr, nullptr)) break;
        }
        if (f) vufs_close(f);
        if (got != img.files[i].second) {
          state.SkipWithError("short or failed read");
          return;
        }
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileBytes));
}

// Open and close of every file without reading (report only: the share of
// the reads above that goes to lookups and file objects).
void BM_rom_open_close(benchmark::State& state) {
  big_files();
  on_vthread([&] {
    for (auto _ : state) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/benchrom/files/" + file_name(i);
        vhandle f = vufs_open(path.c_str(), VUFS_READ, 0, nullptr, nullptr);
        if (!f) {
          state.SkipWithError("open failed");
          return;
        }
        vufs_close(f);
      }
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}

// Stats 64 names spread over a directory of count entries, per iteration.
void BM_rom_lookup(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  static image* small = make_image("/benchrom/d100", 100, 1);
  static image* large = make_image("/benchrom/d10000", 10000, 1);
  const char* dir = count == 100 ? "/benchrom/d100/" : "/benchrom/d10000/";
  (void)small;
  (void)large;
  std::vector<std::string> paths;
  for (int k = 0; k < 64; ++k) paths.push_back(dir + file_name(k * count / 64));
  on_vthread([&] {
    for (auto _ : state) {
      for (const std::string& p : paths) {
        vufs_attr a;
        if (!vufs_stat(p.c_str(), &a)) {
          state.SkipWithError("lookup failed");
          return;
        }
      }
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}

// The loops run on another thread, so only wall-clock time means anything.
BENCHMARK(BM_memcpy_image)->UseRealTime()->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rom_read)->UseRealTime()->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rom_open_close)->UseRealTime()->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rom_lookup)->Arg(100)->Arg(10000)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console output may end without a line break
  // Times are per pass over all files: the throughput ratio is the inverse.
  bench::print_time_ratio(reporter, "rom read 64 KiB throughput / memcpy", "BM_memcpy_image", "BM_rom_read", "ms",
                          bench::target::at_least, 0.5);
  const double oc = reporter.best("BM_rom_open_close");
  if (oc > 0) std::printf("RATE rom open+close of all %d files: %.3f ms per pass; report only\n", kFiles, oc);
  const double small = reporter.best("BM_rom_lookup/100"), large = reporter.best("BM_rom_lookup/10000");
  bench::print_ratio("rom lookup in 10000 entries / in 100", small > 0 && large > 0 ? large / small : 0,
                     bench::format("%.0f ns vs %.0f ns per lookup", large / 64, small / 64), bench::target::at_most, 8.0);
  benchmark::Shutdown();
  return 0;
}
