// FAT engine figures, each against a baseline measured in the same run:
// - a 32 MiB file copied into a FAT32 volume and read back through the engine
//   on a RAM disk, against mcopy writing it into and reading it from an
//   image file of the same layout (target: at least 1.0 of mcopy's
//   throughput both ways; skipped with a note when mtools is missing);
// - 2,000 files with long names created in one directory: the time per file
//   over the first 200 and over the last 200, and their quotient (how the
//   growing directory costs: every create looks the name up, picks a ~N tail
//   and searches free entries, each a pass over the directory).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "tests/storage/fat_exercise.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t kSS = 512;
constexpr uint64_t kVolume = 96ull << 20;
constexpr uint32_t kFile = 32u << 20;

double since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

bool format(fatexercise::RamDisk& d, fat_fs* fs) {
  std::vector<uint8_t> work(65536);
  fat_mkfs_opt opt{};
  opt.fmt = FM_FAT32;
  return f_mkfs(&d.disk, &opt, work.data(), work.size()) == FR_OK && f_mount(fs, &d.disk) == FR_OK;
}

// Engine write and read seconds for the 32 MiB file, in 64 KiB pieces.
bool engine_copy(double* write_s, double* read_s) {
  fatexercise::RamDisk d(kSS, kVolume / kSS);
  fat_fs fs{};
  if (!format(d, &fs)) return false;
  std::vector<uint8_t> piece(65536, 0x5A);
  fat_file f;
  auto t0 = clock_type::now();
  if (f_open(&fs, &f, "big file.bin", FA_WRITE | FA_CREATE_NEW) != FR_OK) return false;
  uint32_t n = 0;
  for (uint32_t done = 0; done < kFile; done += n)
    if (f_write(&f, piece.data(), uint32_t(piece.size()), &n) != FR_OK || n == 0) return false;
  if (f_close(&f) != FR_OK) return false;
  *write_s = since(t0);
  t0 = clock_type::now();
  if (f_open(&fs, &f, "big file.bin", FA_READ) != FR_OK) return false;
  uint64_t total = 0;
  while (f_read(&f, piece.data(), uint32_t(piece.size()), &n) == FR_OK && n > 0) total += n;
  f_close(&f);
  *read_s = since(t0);
  return total == kFile;
}

// mcopy write and read seconds for the same file into an image of the same layout.
bool mcopy_copy(double* write_s, double* read_s) {
  if (std::system("command -v mcopy >/dev/null 2>&1") != 0) return false;
  fatexercise::RamDisk d(kSS, kVolume / kSS);
  fat_fs fs{};
  if (!format(d, &fs) || f_unmount(&fs) != FR_OK) return false;
  const std::string dir = "/tmp/fat_bench_" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  const std::string img = dir + "/vol.img", src = dir + "/src.bin", out = dir + "/out.bin";
  FILE* fi = std::fopen(img.c_str(), "wb");
  FILE* fsrc = std::fopen(src.c_str(), "wb");
  if (!fi || !fsrc) return false;
  std::fwrite(d.data.data(), 1, d.data.size(), fi);
  std::vector<uint8_t> piece(65536, 0x5A);
  for (uint32_t done = 0; done < kFile; done += uint32_t(piece.size()))
    std::fwrite(piece.data(), 1, piece.size(), fsrc);
  std::fclose(fi);
  std::fclose(fsrc);
  auto t0 = clock_type::now();
  int a = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + src + " '::big file.bin'").c_str());
  *write_s = since(t0);
  t0 = clock_type::now();
  int b = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + img + " '::big file.bin' " + out).c_str());
  *read_s = since(t0);
  std::system(("rm -rf " + dir).c_str());
  return a == 0 && b == 0;
}

// Seconds per file over files [from, to) of 2,000 created in one directory.
bool directory_growth(double* first, double* last) {
  fatexercise::RamDisk d(kSS, kVolume / kSS);
  fat_fs fs{};
  if (!format(d, &fs) || f_mkdir(&fs, "many") != FR_OK) return false;
  clock_type::time_point t0;
  for (int i = 0; i < 2000; ++i) {
    if (i == 0 || i == 1800) t0 = clock_type::now();
    char name[64];
    std::snprintf(name, sizeof name, "many/bench file number %04d.bin", i);
    fat_file f;
    if (f_open(&fs, &f, name, FA_WRITE | FA_CREATE_NEW) != FR_OK || f_close(&f) != FR_OK) return false;
    if (i == 199) *first = since(t0) / 200;
    if (i == 1999) *last = since(t0) / 200;
  }
  return true;
}

}  // namespace

int main() {
  double ew = 0, er = 0, mw = 0, mr = 0;
  if (!engine_copy(&ew, &er)) {
    std::printf("engine copy failed\n");
    return 1;
  }
  std::printf("engine: write %.1f MiB/s, read %.1f MiB/s (32 MiB)\n", 32 / ew, 32 / er);
  if (mcopy_copy(&mw, &mr)) {
    std::printf("mcopy:  write %.1f MiB/s, read %.1f MiB/s (32 MiB)\n", 32 / mw, 32 / mr);
    std::printf("RATIO write engine/mcopy: %.2f; target >= 1.00 %s\n", mw / ew, mw / ew >= 1 ? "ok" : "MISSED");
    std::printf("RATIO read engine/mcopy: %.2f; target >= 1.00 %s\n", mr / er, mr / er >= 1 ? "ok" : "MISSED");
  } else {
    std::printf("mcopy not available (scripts/deps.sh installs mtools): no throughput ratio\n");
  }
  double first = 0, last = 0;
  if (!directory_growth(&first, &last)) {
    std::printf("directory growth run failed\n");
    return 1;
  }
  std::printf("create in one directory: %.1f us per file at 200, %.1f us at 2000, quotient %.1f\n",
              first * 1e6, last * 1e6, last / first);
  return 0;
}
