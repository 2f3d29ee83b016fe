// Shared by the FAT tests and the FAT fuzz target (no test framework here): a
// disk in RAM, a small volume with a tree to damage, and a run over a mounted
// volume that walks every directory, stats and reads every file (at most 16
// KiB each, and once from the middle), then tries a few changes. Every call
// must return; results are not checked.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/fat/fat.h"

namespace fatexercise {

// A disk of count sectors of ss bytes in RAM; writes fail once `budget`
// reaches 0 (a negative budget never runs out).
struct RamDisk {
  uint32_t ss;
  std::vector<uint8_t> data;
  bool protect = false;
  int64_t budget = -1;
  uint32_t time = 0x5A2C6000;  // 2025-01-12 12:00:00
  fat_disk disk{};

  RamDisk(uint32_t sector_size, uint64_t count) : ss(sector_size), data(sector_size * count) {
    disk.context = this;
    disk.status = [](void* c) { return static_cast<RamDisk*>(c)->protect ? int(STA_PROTECT) : 0; };
    disk.read = [](void* c, uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<RamDisk*>(c);
      if ((s + n) * d->ss > d->data.size()) return int(RES_PARERR);
      std::memcpy(b, d->data.data() + s * d->ss, size_t(n) * d->ss);
      return int(RES_OK);
    };
    disk.write = [](void* c, const uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<RamDisk*>(c);
      if ((s + n) * d->ss > d->data.size()) return int(RES_PARERR);
      for (uint32_t i = 0; i < n; ++i) {  // sector by sector, so a cut can fall inside
        if (d->budget == 0) return int(RES_ERROR);
        if (d->budget > 0) --d->budget;
        std::memcpy(d->data.data() + (s + i) * d->ss, b + size_t(i) * d->ss, d->ss);
      }
      return int(RES_OK);
    };
    disk.ioctl = [](void* c, int cmd, void* arg) {
      auto* d = static_cast<RamDisk*>(c);
      switch (cmd) {
        case CTRL_SYNC: return int(RES_OK);
        case GET_SECTOR_COUNT: *static_cast<uint64_t*>(arg) = d->data.size() / d->ss; return int(RES_OK);
        case GET_SECTOR_SIZE: *static_cast<uint16_t*>(arg) = uint16_t(d->ss); return int(RES_OK);
        case GET_BLOCK_SIZE: *static_cast<uint32_t*>(arg) = 1; return int(RES_OK);
        default: return int(RES_PARERR);
      }
    };
    disk.time = [](void* c) { return static_cast<RamDisk*>(c)->time; };
  }
  RamDisk(const RamDisk&) = delete;
  RamDisk& operator=(const RamDisk&) = delete;
};

inline void put(fat_fs* fs, const std::string& path, size_t n, uint8_t fill) {
  fat_file f;
  if (f_open(fs, &f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
  std::vector<uint8_t> b(n, fill);
  uint32_t done;
  f_write(&f, b.data(), uint32_t(b.size()), &done);
  f_close(&f);
}

// Formats the disk (the default format, or opt) and fills it with two
// directories (one with long names) and six files of 0 to a few clusters, one
// moved across directories.
inline void build_tree(RamDisk* d, const fat_mkfs_opt* opt = nullptr) {
  std::vector<uint8_t> work(4096);
  fat_fs fs{};
  if (f_mkfs(&d->disk, opt, work.data(), work.size()) != FR_OK) return;
  if (f_mount(&fs, &d->disk) != FR_OK) return;
  f_mkdir(&fs, "d");
  f_mkdir(&fs, "d/A longer directory name");
  for (int i = 0; i < 6; i++) {
    std::string path = (i % 2 ? "d/f" : "d/A longer directory name/file number ") + std::to_string(i);
    put(&fs, path, size_t(i) * i * 200, uint8_t(i));
  }
  f_rename(&fs, "d/f1", "d/A longer directory name/f1 moved");
  f_unmount(&fs);
}

inline void visit(fat_fs* fs, const std::string& dir, int depth, int* budget) {
  if (depth > 6 || --*budget < 0) return;
  fat_dir d;
  if (f_opendir(fs, &d, dir.c_str()) != FR_OK) return;
  std::vector<std::string> names;
  fat_info info;
  while (names.size() < 64 && f_readdir(&d, &info) == FR_OK && info.fname[0]) {
    if (std::strcmp(info.fname, ".") && std::strcmp(info.fname, "..")) names.push_back(info.fname);
  }
  f_closedir(&d);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    if (f_stat(fs, path.c_str(), &info) != FR_OK) continue;
    if (info.fattrib & AM_DIR) {
      visit(fs, path, depth + 1, budget);
      continue;
    }
    fat_file f;
    if (f_open(fs, &f, path.c_str(), FA_READ) != FR_OK) continue;
    uint8_t buf[512];
    uint32_t got = 0;
    for (int i = 0; i < 32 && f_read(&f, buf, sizeof buf, &got) == FR_OK && got > 0; i++) {
    }
    f_lseek(&f, info.fsize / 2);
    f_read(&f, buf, sizeof buf, &got);
    f_close(&f);
  }
}

// Mounts the disk, walks it and tries changes.
inline void exercise(RamDisk* d) {
  fat_fs fs{};
  if (f_mount(&fs, &d->disk) != FR_OK) return;
  int budget = 64;
  visit(&fs, "", 0, &budget);
  uint32_t nfree, csize, nent;
  f_getfree(&fs, &nfree, &csize, &nent);
  put(&fs, "d/new file with a long name", 3000, 7);
  f_mkdir(&fs, "d/A longer directory name/sub");
  f_rename(&fs, "d/A longer directory name", "moved");
  f_rename(&fs, "moved/file number 4", "d/four");
  f_unlink(&fs, "moved/file number 2");
  f_unlink(&fs, "moved/sub");
  fat_file f;
  if (f_open(&fs, &f, "d/four", FA_READ | FA_WRITE) == FR_OK) {
    f_lseek(&f, 100);
    f_truncate(&f);
    f_close(&f);
  }
  f_unmount(&fs);
}

}  // namespace fatexercise
