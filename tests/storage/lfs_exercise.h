// Shared by the damaged-volume test and the littlefs fuzz target (no test
// framework here): a small tree to damage, and a run over a mounted volume
// that walks every directory (seeking back once), stats and reads every file
// (at most 16 KiB each, then from the middle, the end and the start), then
// tidies up and tries a few changes. Every call must
// return; results are not checked.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "storage/littlefs/lfs.h"

namespace lfsexercise {

// Formats and fills the device with two directories and six files (inline and
// in blocks, one moved across directories).
inline void build_tree(const lfs_config* cfg) {
  lfs_t lfs;
  if (lfs_format(&lfs, cfg) != 0 || lfs_mount(&lfs, cfg) != 0) return;
  lfs_mkdir(&lfs, "d");
  lfs_mkdir(&lfs, "d/e");
  for (int i = 0; i < 6; i++) {
    lfs_file_t f;
    std::string path = (i % 2 ? "d/f" : "d/e/g") + std::to_string(i);
    if (lfs_file_open(&lfs, &f, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT) != 0) continue;
    std::vector<uint8_t> bytes(size_t(i) * i * 40, uint8_t(i));
    lfs_file_write(&lfs, &f, bytes.data(), lfs_size_t(bytes.size()));
    lfs_file_close(&lfs, &f);
  }
  lfs_rename(&lfs, "d/f1", "d/e/f1");
  lfs_unmount(&lfs);
}

inline void visit(lfs_t* lfs, const std::string& dir, int depth, int* budget) {
  if (depth > 6 || --*budget < 0) return;
  lfs_dir_t d;
  if (lfs_dir_open(lfs, &d, dir.c_str()) != 0) return;
  std::vector<std::string> names;
  lfs_info info;
  lfs_soff_t third = 0;
  while (names.size() < 64 && lfs_dir_read(lfs, &d, &info) > 0) {
    if (std::strcmp(info.name, ".") && std::strcmp(info.name, "..")) names.push_back(info.name);
    if (names.size() == 1) third = lfs_dir_tell(lfs, &d);
  }
  lfs_dir_seek(lfs, &d, lfs_off_t(third));
  lfs_dir_read(lfs, &d, &info);
  lfs_dir_close(lfs, &d);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    if (lfs_stat(lfs, path.c_str(), &info) != 0) continue;
    if (info.type == LFS_TYPE_DIR) {
      visit(lfs, path, depth + 1, budget);
      continue;
    }
    lfs_file_t f;
    if (lfs_file_open(lfs, &f, path.c_str(), LFS_O_RDONLY) != 0) continue;
    uint8_t buf[512];
    for (int i = 0; i < 32 && lfs_file_read(lfs, &f, buf, sizeof buf) > 0; i++) {
    }
    for (lfs_size_t at : {info.size / 2, info.size - 1, lfs_size_t(0)}) {
      lfs_file_seek(lfs, &f, lfs_soff_t(at), LFS_SEEK_SET);
      lfs_file_read(lfs, &f, buf, sizeof buf);
    }
    lfs_file_close(lfs, &f);
  }
}

// Mounts, visits, changes, unmounts. True when the volume mounted.
inline bool run(const lfs_config* cfg) {
  lfs_t lfs;
  if (lfs_mount(&lfs, cfg) != 0) return false;
  int budget = 32;
  visit(&lfs, "", 0, &budget);
  lfs_fs_size(&lfs);
  lfs_fs_gc(&lfs);
  lfs_mkdir(&lfs, "n");
  lfs_file_t f;
  if (lfs_file_open(&lfs, &f, "d/f3", LFS_O_RDWR | LFS_O_APPEND) == 0) {
    lfs_file_write(&lfs, &f, "more bytes", 10);
    lfs_file_close(&lfs, &f);
  }
  lfs_remove(&lfs, "d/f5");
  lfs_rename(&lfs, "d/e", "e2");
  lfs_unmount(&lfs);
  return true;
}

}  // namespace lfsexercise
