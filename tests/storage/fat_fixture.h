// Helpers for tests of the FAT engine: a RAM sector disk, an image file that
// Debian's FAT tools (mkfs.fat, fsck.fat, mtools) work on, a tree model
// (path -> content, directories as "/") and walks that compare both sides.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/fat/fat.h"
#include "tests/storage/fat_exercise.h"

namespace fattest {

namespace fsys = std::filesystem;
using fatexercise::RamDisk;
using Tree = std::map<std::string, std::string>;  // path -> bytes; "/" marks a directory
constexpr const char* kDir = "/";

inline bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1 || test -x /usr/sbin/" +
                    name + " || test -x /sbin/" + name;
  return std::system(cmd.c_str()) == 0;
}

#define FAT_NEED_TOOLS(...)                                                            \
  for (const char* tool_ : {__VA_ARGS__})                                             \
    if (!fattest::have_tool(tool_))                                                   \
      GTEST_SKIP() << tool_ << " is not installed (scripts/deps.sh installs dosfstools, " \
                   << "mtools and exfatprogs)"

// Runs a shell command with /usr/sbin on the path and UTF-8 names for
// mtools; returns its exit status and appends its output to *out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  std::string full = "PATH=$PATH:/usr/sbin:/sbin LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string s;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out += s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A scratch directory of the test's own, removed at the end.
struct Scratch {
  fsys::path dir;
  Scratch() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) if (c == '/') c = '_';
    dir = fsys::temp_directory_path() / ("fat_" + std::to_string(getpid()) + "_" + name);
    fsys::remove_all(dir);
    fsys::create_directories(dir);
  }
  ~Scratch() { fsys::remove_all(dir); }
  std::string path(const std::string& leaf) const { return (dir / leaf).string(); }
};

inline std::string quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

inline std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> b(f ? size_t(f.tellg()) : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}
inline void write_file(const std::string& p, const void* data, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(n));
}

// Writes tree under root on the host.
inline void tree_to_host(const Tree& t, const fsys::path& root) {
  for (const auto& [p, c] : t) {
    if (c == kDir) {
      fsys::create_directories(root / p);
    } else {
      fsys::create_directories((root / p).parent_path());
      write_file((root / p).string(), c.data(), c.size());
    }
  }
}

// Reads the host tree under root.
inline Tree host_tree(const fsys::path& root) {
  Tree t;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator();
       ++it) {
    std::string rel = fsys::relative(it->path(), root).string();
    if (it->is_directory()) {
      t[rel] = kDir;
    } else {
      auto b = read_file(it->path().string());
      t[rel] = std::string(b.begin(), b.end());
    }
  }
  return t;
}

// Reads the whole volume through the engine (names as listed).
inline fat_result engine_tree(fat_fs* fs, const std::string& dir, Tree* t, int depth = 0) {
  if (depth > 32) return FR_INT_ERR;
  fat_dir d;
  fat_result r = f_opendir(fs, &d, dir.c_str());
  if (r != FR_OK) return r;
  fat_info info;
  std::vector<std::pair<std::string, bool>> entries;
  while ((r = f_readdir(&d, &info)) == FR_OK && info.fname[0]) {
    std::string n = info.fname;
    if (n == "." || n == "..") continue;
    entries.emplace_back(n, (info.fattrib & AM_DIR) != 0);
  }
  f_closedir(&d);
  if (r != FR_OK) return r;
  for (const auto& [n, is_dir] : entries) {
    std::string p = dir.empty() ? n : dir + "/" + n;
    if (is_dir) {
      (*t)[p] = kDir;
      if ((r = engine_tree(fs, p, t, depth + 1)) != FR_OK) return r;
      continue;
    }
    fat_file f;
    if ((r = f_open(fs, &f, p.c_str(), FA_READ)) != FR_OK) return r;
    std::string c;
    char buf[65536];
    uint32_t got = 0;
    while ((r = f_read(&f, buf, sizeof buf, &got)) == FR_OK && got > 0 && c.size() < (64u << 20))
      c.append(buf, got);
    uint32_t size = f_size(&f);
    f_close(&f);
    if (r != FR_OK) return r;
    if (c.size() != size) return FR_INT_ERR;
    (*t)[p] = c;
  }
  return FR_OK;
}

// Writes tree through the engine (parents first: the map is sorted).
inline fat_result tree_to_engine(fat_fs* fs, const Tree& t) {
  for (const auto& [p, c] : t) {
    fat_result r;
    if (c == kDir) {
      if ((r = f_mkdir(fs, p.c_str())) != FR_OK) return r;
      continue;
    }
    fat_file f;
    if ((r = f_open(fs, &f, p.c_str(), FA_WRITE | FA_CREATE_NEW)) != FR_OK) return r;
    uint32_t done = 0;
    r = f_write(&f, c.data(), uint32_t(c.size()), &done);
    fat_result rc = f_close(&f);
    if (r != FR_OK) return r;
    if (rc != FR_OK) return rc;
    if (done != c.size()) return FR_DENIED;
  }
  return FR_OK;
}

inline std::string bytes_of(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return b;
}

// A tree with long names, names that fit 8.3 in each case, names needing ~N
// tails, a deep path and files around cluster boundaries of cluster bytes.
inline Tree sample_tree(uint32_t cluster) {
  Tree t;
  t["README.TXT"] = "upper case 8.3 name\n";
  t["lower.txt"] = "lower case 8.3 name\n";
  t["Mixed.Txt"] = "mixed case 8.3 name\n";
  t["A long file name with spaces.text"] = bytes_of(1000, 1);
  t["A long file name with spaces.text2"] = bytes_of(10, 2);
  t["A long file name that differs.text"] = bytes_of(11, 3);
  t["Ünïcödé naïve résumé.dat"] = bytes_of(333, 4);
  t["semi;colon+plus=.x"] = "odd characters";
  t["empty"] = "";
  t["deep"] = kDir;
  t["deep/er"] = kDir;
  t["deep/er/and deeper"] = kDir;
  t["deep/er/and deeper/still"] = kDir;
  t["deep/er/and deeper/still/bottom file.bin"] = bytes_of(cluster + 1, 5);
  t["sizes"] = kDir;
  const uint32_t sizes[] = {1, cluster - 1, cluster, cluster + 1, 2 * cluster, 3 * cluster + 7};
  for (uint32_t s : sizes) t["sizes/size_" + std::to_string(s) + ".bin"] = bytes_of(s, s);
  return t;
}

// The image passes fsck.fat and mcopy extracts exactly model from it.
inline void expect_tools_read(const std::string& img, const Tree& model, const Scratch& scratch) {
  std::string out;
  EXPECT_EQ(run("fsck.fat -n " + img, &out), 0) << out;
  fsys::path host = scratch.dir / "out";
  fsys::remove_all(host);
  fsys::create_directories(host);
  out.clear();
  ASSERT_EQ(run("mcopy -s -n -i " + img + " '::*' " + quote(host.string()), &out), 0) << out;
  EXPECT_EQ(host_tree(host), model);
}

// FAT entry c of the mounted volume fs, read from its raw image.
inline uint32_t fat_entry(const uint8_t* image, const fat_fs& fs, uint32_t c) {
  const uint8_t* f = image + fs.fatbase * fs.ssize;
  if (fs.fs_type == 12) {
    uint32_t w = f[c + c / 2] | f[c + c / 2 + 1] << 8;
    return (c & 1) ? w >> 4 : w & 0xFFF;
  }
  return fs.fs_type == 16 ? uint32_t(f[c * 2] | f[c * 2 + 1] << 8)
                          : (f[c * 4] | f[c * 4 + 1] << 8 | f[c * 4 + 2] << 16 | uint32_t(f[c * 4 + 3]) << 24) & 0x0FFFFFFF;
}

// Adds cluster c to used; false when it is out of range, taken twice or, on
// exFAT, free in the allocation bitmap.
inline bool claim(const uint8_t* image, const fat_fs& fs, uint32_t c, std::set<uint32_t>* used, std::string* why) {
  if (c < 2 || c >= fs.n_fatent) return *why = "link out of range", false;
  if (!used->insert(c).second) return *why = "cluster " + std::to_string(c) + " in two chains", false;
  if (fs.fs_type == FS_EXFAT) {
    const uint8_t* bitmap = image + fs.bitbase * fs.ssize;
    if (!(bitmap[(c - 2) / 8] >> ((c - 2) % 8) & 1)) return *why = "cluster in use but free in the bitmap", false;
  }
  return true;
}

// Adds the clusters of a file or directory to used: the chain from c, or on
// exFAT a contiguous run of size bytes when nofat. False on a cross-link or a
// bad link.
inline bool claim_chain(const uint8_t* image, const fat_fs& fs, uint32_t c, std::set<uint32_t>* used,
                        std::string* why, bool nofat = false, uint32_t size = 0) {
  if (nofat) {
    const uint32_t bpc = fs.csize * fs.ssize;
    for (uint32_t k = 0; c && k < (uint64_t(size) + bpc - 1) / bpc; ++k)
      if (!claim(image, fs, c + k, used, why)) return false;
    return true;
  }
  const bool ex = fs.fs_type == FS_EXFAT;
  const uint32_t end = fs.fs_type == 12 ? 0xFF8 : fs.fs_type == 16 ? 0xFFF8 : ex ? 0xFFFFFFFF : 0x0FFFFFF8;
  for (uint32_t n = 0; c != 0 && n < fs.n_fatent; ++n) {
    if (!claim(image, fs, c, used, why)) return false;
    const uint8_t* f = image + fs.fatbase * fs.ssize + uint64_t(c) * 4;
    uint32_t v = ex ? uint32_t(f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24) : fat_entry(image, fs, c);
    if (v == 0) return *why = "link to a free cluster", false;
    c = v >= end ? 0 : v;
  }
  return c == 0 ? true : (*why = "chain loops", false);
}

// Walks every directory of the mounted volume fs (whose raw image is image)
// from dir down, claiming each entry's clusters: false with the reason on a
// cross-link, a bad link or an entry that does not open. Lost clusters pass.
inline bool consistent(fat_fs* fs, const uint8_t* image, const std::string& dir, std::set<uint32_t>* used,
                       std::string* why) {
  fat_dir dp;
  if (f_opendir(fs, &dp, dir.c_str()) != FR_OK) return *why = "cannot open " + dir, false;
  if (dp.sclust && !claim_chain(image, *fs, dp.sclust, used, why, dp.nofat, dp.size)) return false;
  fat_info info;
  std::vector<std::pair<std::string, bool>> names;
  while (f_readdir(&dp, &info) == FR_OK && info.fname[0]) {
    if (std::strcmp(info.fname, ".") && std::strcmp(info.fname, ".."))
      names.emplace_back(info.fname, info.fattrib & AM_DIR);
  }
  for (const auto& [n, is_dir] : names) {
    std::string p = dir.empty() ? n : dir + "/" + n;
    if (is_dir) {
      if (!consistent(fs, image, p, used, why)) return false;
      continue;
    }
    fat_file f;
    if (f_open(fs, &f, p.c_str(), FA_READ) != FR_OK) return *why = "cannot open " + p, false;
    f_close(&f);
    if (!claim_chain(image, *fs, f.sclust, used, why, f.nofat, f.fsize)) return *why += " (" + p + ")", false;
  }
  return true;
}

}  // namespace fattest
