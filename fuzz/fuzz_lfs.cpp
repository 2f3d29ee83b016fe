// libFuzzer target: the littlefs engine on arbitrary volumes of 32 blocks of
// 512 bytes (program unit 16). It mounts, walks every directory, stats and
// reads every file (at most 16 KiB each, and once from the middle), then
// tries a few changes. Every call must return.
//
// Input: byte 0 picks the volume. Odd: the rest is the image itself (short
// images are padded with erased bytes). Even: the rest is a list of patches
// (offset low, offset high, value) applied to a valid volume holding a small
// tree, which lets the fuzzer start from well-formed metadata.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "storage/littlefs/lfs.h"

namespace {

constexpr lfs_size_t kBlock = 512, kCount = 32, kUnit = 16;

struct Ram {
  std::vector<uint8_t> data = std::vector<uint8_t>(kBlock * kCount, 0xff);
  lfs_config cfg{};
  Ram() {
    cfg.context = this;
    cfg.read = [](const lfs_config* c, lfs_block_t b, lfs_off_t off, void* buf, lfs_size_t n) {
      if (b >= kCount || off + n > kBlock) return int(LFS_ERR_IO);
      std::memcpy(buf, &static_cast<Ram*>(c->context)->data[b * kBlock + off], n);
      return 0;
    };
    cfg.prog = [](const lfs_config* c, lfs_block_t b, lfs_off_t off, const void* buf,
                  lfs_size_t n) {
      if (b >= kCount || off + n > kBlock) return int(LFS_ERR_IO);
      uint8_t* p = &static_cast<Ram*>(c->context)->data[b * kBlock + off];
      for (lfs_size_t i = 0; i < n; i++) p[i] &= static_cast<const uint8_t*>(buf)[i];
      return 0;
    };
    cfg.erase = [](const lfs_config* c, lfs_block_t b) {
      if (b >= kCount) return int(LFS_ERR_IO);
      std::memset(&static_cast<Ram*>(c->context)->data[b * kBlock], 0xff, kBlock);
      return 0;
    };
    cfg.sync = [](const lfs_config*) { return 0; };
    cfg.read_size = cfg.prog_size = kUnit;
    cfg.block_size = kBlock;
    cfg.block_count = kCount;
    cfg.block_cycles = 500;
    cfg.cache_size = 128;
    cfg.lookahead_size = kUnit / 2;
  }
};

const std::vector<uint8_t>& base_volume() {
  static const std::vector<uint8_t> image = [] {
    Ram ram;
    lfs_t lfs;
    lfs_format(&lfs, &ram.cfg);
    lfs_mount(&lfs, &ram.cfg);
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
    return ram.data;
  }();
  return image;
}

void visit(lfs_t* lfs, const std::string& dir, int depth, int* budget) {
  if (depth > 6 || --*budget < 0) return;
  lfs_dir_t d;
  if (lfs_dir_open(lfs, &d, dir.c_str()) != 0) return;
  std::vector<std::string> names;
  lfs_info info;
  while (names.size() < 64 && lfs_dir_read(lfs, &d, &info) > 0) {
    if (std::strcmp(info.name, ".") && std::strcmp(info.name, "..")) names.push_back(info.name);
  }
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
    lfs_file_seek(lfs, &f, lfs_soff_t(info.size / 2), LFS_SEEK_SET);
    lfs_file_read(lfs, &f, buf, sizeof buf);
    lfs_file_close(lfs, &f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Ram ram;
  if (data[0] & 1) {
    std::memcpy(ram.data.data(), data + 1, std::min(size - 1, ram.data.size()));
  } else {
    ram.data = base_volume();
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t off = (data[i] | size_t(data[i + 1]) << 8) % ram.data.size();
      ram.data[off] = data[i + 2];
    }
  }
  lfs_t lfs;
  if (lfs_mount(&lfs, &ram.cfg) != 0) return 0;
  int budget = 32;
  visit(&lfs, "", 0, &budget);
  lfs_fs_size(&lfs);
  lfs_mkdir(&lfs, "n");
  lfs_file_t f;
  if (lfs_file_open(&lfs, &f, "d/f3", LFS_O_RDWR | LFS_O_APPEND) == 0) {
    lfs_file_write(&lfs, &f, "more bytes", 10);
    lfs_file_close(&lfs, &f);
  }
  lfs_remove(&lfs, "d/f5");
  lfs_rename(&lfs, "d/e", "e2");
  lfs_unmount(&lfs);
  return 0;
}
