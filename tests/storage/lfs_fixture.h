// Test support for the littlefs engine: a RAM block device (0xff after
// erase, programming ANDs bits, every access checked against the geometry),
// configurations built like the fslfs ones, fixture images, and a walker that
// lists a volume in the fixtures' manifest form.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "storage/littlefs/lfs.h"

namespace lfstest {

// The geometry fields of a configuration as the fslfs mount sets them from
// the flash geometry (the hooks are the caller's).
inline void set_geometry(lfs_config* cfg, lfs_size_t block_size, lfs_size_t block_count, lfs_size_t unit) {
  lfs_size_t c = unit, d = block_size;
  while (d > c) {
    c *= 2;
    d /= 2;
  }
  cfg->read_size = unit;
  cfg->prog_size = unit;
  cfg->block_size = block_size;
  cfg->block_count = block_count;
  cfg->block_cycles = 500;
  cfg->cache_size = c;
  cfg->lookahead_size = unit < 3 ? unit : unit / 2;
}

struct RamBd {
  std::vector<uint8_t> data;
  lfs_config cfg{};
  uint64_t reads = 0, progs = 0, erases = 0;
  std::vector<uint32_t> erase_count;
  bool misaligned = false;  // set by any access off the read/program unit

  // Builds the configuration as the fslfs mount does from the flash geometry.
  RamBd(lfs_size_t block_size, lfs_size_t block_count, lfs_size_t unit) {
    data.assign(size_t(block_size) * block_count, 0xff);
    erase_count.assign(block_count, 0);
    set_geometry(&cfg, block_size, block_count, unit);
    cfg.context = this;
    cfg.read = [](const lfs_config* k, lfs_block_t b, lfs_off_t off, void* buf, lfs_size_t n) {
      auto* self = static_cast<RamBd*>(k->context);
      if (!self->check(b, off, n, k->read_size)) return int(LFS_ERR_IO);
      self->reads++;
      std::memcpy(buf, &self->data[size_t(b) * k->block_size + off], n);
      return 0;
    };
    cfg.prog = [](const lfs_config* k, lfs_block_t b, lfs_off_t off, const void* buf,
                  lfs_size_t n) {
      auto* self = static_cast<RamBd*>(k->context);
      if (!self->check(b, off, n, k->prog_size)) return int(LFS_ERR_IO);
      auto* p = &self->data[size_t(b) * k->block_size + off];
      for (lfs_size_t i = 0; i < n; i++) p[i] &= static_cast<const uint8_t*>(buf)[i];
      self->progs++;
      return 0;
    };
    cfg.erase = [](const lfs_config* k, lfs_block_t b) {
      auto* self = static_cast<RamBd*>(k->context);
      if (size_t(b) >= self->data.size() / k->block_size) return int(LFS_ERR_IO);
      std::memset(&self->data[size_t(b) * k->block_size], 0xff, k->block_size);
      self->erases++;
      self->erase_count[b]++;
      return 0;
    };
    cfg.sync = [](const lfs_config*) { return 0; };
  }
  RamBd(const RamBd&) = delete;
  RamBd& operator=(const RamBd&) = delete;

  bool check(lfs_block_t b, lfs_off_t off, lfs_size_t n, lfs_size_t unit) {
    if (size_t(b) >= data.size() / cfg.block_size || off + n > cfg.block_size) return false;
    if (off % unit || n % unit) misaligned = true;
    return true;
  }
};

// The reference-written fixture volumes and their geometry.
struct Image {
  const char* name;
  lfs_size_t block_size, block_count, unit;
};
inline constexpr Image kImages[] = {
    {"lfs-b4096-u256", 4096, 256, 256},
    {"lfs-b4096-u1-churn", 4096, 256, 1},
    {"lfs-b512-u16", 512, 2048, 16},
    {"lfs-b65536-u512", 65536, 32, 512},
};

// Formats the device and mounts it.
inline void format_mount(lfs_t* lfs, const lfs_config* cfg) {
  ASSERT_EQ(lfs_format(lfs, cfg), 0);
  ASSERT_EQ(lfs_mount(lfs, cfg), 0);
}

inline uint32_t crc32_ieee(const void* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string data_path(const std::string& name) {
  return std::string(WIREDIAL_SOURCE_DIR) + "/tests/storage/data/littlefs/" + name;
}

inline std::string read_text(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Unpacks a gzipped fixture image with the system's gzip.
inline std::vector<uint8_t> load_image(const std::string& name) {
  std::vector<uint8_t> out;
  std::string cmd = "gzip -dc '" + data_path(name) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// Lists the volume depth-first in directory order: "path/" for a directory,
// "path size crc32" for a file, one per line.
inline int walk(lfs_t* lfs, const std::string& dir, std::string* out, int depth = 0) {
  if (depth > 32) return LFS_ERR_CORRUPT;
  lfs_dir_t d;
  int err = lfs_dir_open(lfs, &d, dir.empty() ? "/" : dir.c_str());
  if (err) return err;
  std::vector<lfs_info> entries;
  lfs_info info;
  int r;
  while ((r = lfs_dir_read(lfs, &d, &info)) > 0) {
    if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) continue;
    entries.push_back(info);
    if (entries.size() > 100000) break;
  }
  lfs_dir_close(lfs, &d);
  if (r < 0) return r;
  for (const lfs_info& e : entries) {
    std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.type == LFS_TYPE_DIR) {
      *out += path + "/\n";
      err = walk(lfs, path, out, depth + 1);
      if (err) return err;
      continue;
    }
    lfs_file_t f;
    err = lfs_file_open(lfs, &f, path.c_str(), LFS_O_RDONLY);
    if (err) return err;
    uint32_t crc = 0;
    lfs_size_t total = 0;
    uint8_t buf[777];
    lfs_ssize_t n;
    while ((n = lfs_file_read(lfs, &f, buf, sizeof buf)) > 0) {
      crc = crc32_ieee(buf, size_t(n), crc);
      total += lfs_size_t(n);
    }
    lfs_file_close(lfs, &f);
    if (n < 0) return int(n);
    if (total != e.size) return LFS_ERR_CORRUPT;
    char line[64];
    std::snprintf(line, sizeof line, " %u %08x\n", unsigned(total), unsigned(crc));
    *out += path + line;
  }
  return 0;
}

// With WIREDIAL_LFS_SAVE set to a folder, saves a volume and our listing of
// it there, for checking by hand with another implementation.
inline void save(const RamBd& bd, lfs_t* lfs, const std::string& name) {
  const char* dir = std::getenv("WIREDIAL_LFS_SAVE");
  if (!dir) return;
  std::string listing;
  ASSERT_EQ(walk(lfs, "", &listing), 0);
  for (auto [ext, bytes, size] : {std::tuple{".img", (const void*)bd.data.data(), bd.data.size()},
                                  std::tuple{".list", (const void*)listing.data(), listing.size()}}) {
    FILE* f = std::fopen((std::string(dir) + "/" + name + ext).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace lfstest
