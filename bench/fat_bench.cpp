// FAT file system figures through the "fsfat" type on a file flash (an image
// file of the host, 4096-byte erase blocks and sectors), each against a
// baseline measured in the same run:
// - a 32 MiB file copied into a FAT32 volume and read back through vufs
//   paths, against mcopy writing the same file into, and reading it from, a
//   fresh image of the same layout (4096-byte sectors and clusters) made by
//   mkfs.fat (target: at least 1.0 of mcopy's throughput both ways; skipped
//   with a note when mtools or dosfstools are missing). Our volume is
//   formatted through fsfat, so its block-write journal is on and its cost
//   counted. Both sides work on the host's page cache: ours ends at the
//   file's close, mcopy at its exit;
// - the same copy into an exFAT volume formatted through fsfat, against our
//   FAT32 copy and against mcopy on FAT32 (mtools has no exFAT): figures
//   only, no target;
// - 2,000 files created in one directory: the time per file over the first
//   200 and over the last 200, and their quotient (how the growing
//   directory costs: the open looks the name up, and the create's look-up
//   pass also gathers the ~N tails taken and the free entries, so a create
//   costs two passes over the directory).
// Each figure is the best of a few runs. Everything of ours runs on a
// framework thread so that the locks are real.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_file.h"
#include "storage/fat/fat.h"
#include "storage/fsfat.h"
#include "storage/fsflash.h"

namespace {

constexpr uint32_t kErase = 4096;
constexpr uint64_t kImageKiB = 300000;  // FAT32 with 4096-byte clusters needs 65525 of them
constexpr uint32_t kFile = 32u << 20;
constexpr uint32_t kPiece = 64u << 10;
constexpr int kRuns = 3;

bool sh(const std::string& cmd) {
  const int rc = std::system(("PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null").c_str());
  return rc == 0;
}

bool have(const char* tool) { return sh(std::string("command -v ") + tool); }

// A fresh FAT32 image at path.
bool make_image(const std::string& path) {
  std::remove(path.c_str());
  return sh("mkfs.fat -C -F 32 -S 4096 -s 1 " + path + " " + std::to_string(kImageKiB));
}

// A file flash on an image with an "fsflash" mount, a handle on it and an
// "fsfat" mount on that handle.
struct volume {
  vflash_file* file = nullptr;
  vflash_driver drv{};
  vhandle flash_mount = nullptr;
  vhandle flash = nullptr;
  fsfat_arg arg{};
  vhandle fat_mount = nullptr;
  std::string root;

  bool open(const std::string& image, const std::string& name, uint8_t types) {
    if (vufs_builtin_types() != 0) return false;
    std::remove(image.c_str());
    if (vflash_file_open(image.c_str(), kImageKiB * 1024, kErase, false, &file) != 0) return false;
    vflash_file_describe(file, kErase, 0, &drv);
    const std::string flash_path = "/bench_fat/flash_" + name;
    if (!bench::mount_type("fsflash", flash_path, &drv, &flash_mount)) return false;
    flash = vufs_open(flash_path.c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    if (!flash) return false;
    arg = fsfat_arg{flash, 1, 0, types};
    root = "/bench_fat/fat_" + name;
    return bench::mount_type("fsfat", root, &arg, &fat_mount);
  }
  ~volume() {
    if (fat_mount) vobj_release(fat_mount);
    if (flash) vufs_close(flash);
    if (flash_mount) vobj_release(flash_mount);
    vflash_file_close(file);
  }
};

// Writes (or reads) the whole file at path in kPiece pieces; seconds, or a
// negative value on failure.
double copy_through(const std::string& path, std::vector<char>& piece, bool write) {
  const auto t0 = bench::clock_type::now();
  const uint32_t mode = write ? VUFS_WRITE | VUFS_CREATE | VUFS_TRUNC : VUFS_READ;
  vhandle f = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!f) return -1;
  bool ok = true;
  for (uint32_t done = 0; ok && done < kFile; done += kPiece) {
    uint32_t len = kPiece;
    ok = (write ? vufs_write(f, piece.data(), &len, nullptr, nullptr)
                : vufs_read(f, piece.data(), &len, nullptr, nullptr)) &&
         len == kPiece;
  }
  ok = vufs_close(f) && ok;
  return ok ? bench::micros_since(t0) / 1e6 : -1;
}

double timed(const std::string& cmd) {
  const auto t0 = bench::clock_type::now();
  return sh(cmd) ? bench::micros_since(t0) / 1e6 : -1;
}

struct figures {
  double write = 1e30, read = 1e30;
  bool ok = true;
  void keep(double w, double r) {
    if (w < 0 || r < 0) ok = false;
    write = std::min(write, w);
    read = std::min(read, r);
  }
};

// Seconds per file over files [0, 200) and [1800, 2000) created in one
// directory; false on failure.
bool directory_growth(const std::string& root, double* first, double* last) {
  bench::clock_type::time_point t0;
  for (int i = 0; i < 2000; ++i) {
    if (i == 0 || i == 1800) t0 = bench::clock_type::now();
    char name[96];
    std::snprintf(name, sizeof name, "%s/many/bench file number %04d.bin", root.c_str(), i);
    vhandle f = vufs_open(name, VUFS_WRITE | VUFS_CREATE | VUFS_EXCL, 0, nullptr, nullptr);
    if (!f || !vufs_close(f)) return false;
    if (i == 199) *first = std::min(*first, bench::micros_since(t0) / 200);
    if (i == 1999) *last = std::min(*last, bench::micros_since(t0) / 200);
  }
  return true;
}

}  // namespace

int main() {
  if (!have("mkfs.fat")) {
    std::printf("mkfs.fat not available (scripts/deps.sh installs dosfstools): no FAT figures\n");
    return 0;
  }
  const std::string dir = "/tmp/fat_bench_" + std::to_string(::getpid());
  sh("mkdir -p " + dir);
  const std::string ours = dir + "/ours.img", theirs = dir + "/theirs.img", src = dir + "/src.bin",
                    out = dir + "/out.bin";
  std::vector<char> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 7 + 3);
  if (FILE* f = std::fopen(src.c_str(), "wb")) {
    for (uint32_t done = 0; done < kFile; done += kPiece) std::fwrite(piece.data(), 1, piece.size(), f);
    std::fclose(f);
  }

  figures fat, exfat, mcopy;
  double first = 1e30, last = 1e30;
  bool growth_ok = true;
  for (int run = 0; run < kRuns; ++run) {
    bench::on_vthread([&] {
      volume v;
      if (!v.open(ours, std::to_string(run), FM_FAT32)) {
        fat.ok = false;
        return;
      }
      const std::string path = v.root + "/big file.bin";
      const double w = copy_through(path, piece, true);
      fat.keep(w, copy_through(path, piece, false));
      growth_ok = growth_ok && directory_growth(v.root, &first, &last);
    });
    bench::on_vthread([&] {
      volume v;
      if (!v.open(ours, "ex" + std::to_string(run), FM_EXFAT)) {
        exfat.ok = false;
        return;
      }
      const std::string path = v.root + "/big file.bin";
      const double w = copy_through(path, piece, true);
      exfat.keep(w, copy_through(path, piece, false));
    });
    if (have("mcopy") && make_image(theirs)) {
      const double w = timed("mcopy -i " + theirs + " " + src + " '::big file.bin'");
      mcopy.keep(w, timed("mcopy -n -i " + theirs + " '::big file.bin' " + out));
    } else {
      mcopy.ok = false;
    }
  }
  sh("rm -rf " + dir);
  if (!fat.ok || !exfat.ok) {
    std::printf("the fsfat copy failed (%s)\n", fat.ok ? "exFAT" : "FAT32");
    return 1;
  }
  std::printf("fsfat FAT32: write %.1f MiB/s, read %.1f MiB/s (32 MiB)\n", 32 / fat.write, 32 / fat.read);
  std::printf("fsfat exFAT: write %.1f MiB/s, read %.1f MiB/s (32 MiB)\n", 32 / exfat.write, 32 / exfat.read);
  bench::print_ratio("fsfat exFAT/fsfat FAT32 write throughput", fat.write / exfat.write,
                     bench::format("%.3f s vs %.3f s", exfat.write, fat.write), bench::target::none);
  bench::print_ratio("fsfat exFAT/fsfat FAT32 read throughput", fat.read / exfat.read,
                     bench::format("%.3f s vs %.3f s", exfat.read, fat.read), bench::target::none);
  bool met = true;
  if (mcopy.ok) {
    std::printf("mcopy: write %.1f MiB/s, read %.1f MiB/s (32 MiB)\n", 32 / mcopy.write, 32 / mcopy.read);
    met &= bench::print_ratio("fsfat/mcopy write throughput", mcopy.write / fat.write,
                              bench::format("%.3f s vs %.3f s", fat.write, mcopy.write), bench::target::at_least, 1.0);
    met &= bench::print_ratio("fsfat/mcopy read throughput", mcopy.read / fat.read,
                              bench::format("%.3f s vs %.3f s", fat.read, mcopy.read), bench::target::at_least, 1.0);
    bench::print_ratio("fsfat exFAT/mcopy FAT32 write throughput", mcopy.write / exfat.write,
                       bench::format("%.3f s vs %.3f s", exfat.write, mcopy.write), bench::target::none);
    bench::print_ratio("fsfat exFAT/mcopy FAT32 read throughput", mcopy.read / exfat.read,
                       bench::format("%.3f s vs %.3f s", exfat.read, mcopy.read), bench::target::none);
  } else {
    std::printf("mcopy not available (scripts/deps.sh installs mtools): no throughput ratio\n");
  }
  if (!growth_ok) {
    std::printf("directory growth run failed\n");
    return 1;
  }
  bench::print_ratio("create time per file at 2000 / at 200", last / first,
                     bench::format("%.1f us per file at 200, %.1f us at 2000", first, last), bench::target::none);
  return met ? 0 : 2;
}
