// Helpers for tests of the flash file system: a RAM flash with its
// descriptor, a mount of "fsflash" with a handle on it, and byte patterns.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_ram.h"
#include "storage/fsflash.h"

using bytes = std::vector<uint8_t>;

// n bytes that differ with seed and position.
inline bytes pattern(size_t n, uint32_t seed) {
  bytes b(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// A RAM flash and a descriptor for it; record mode when store_blocks > 0.
struct ram_device {
  vflash_ram* ram = nullptr;
  vflash_driver drv{};

  ram_device(uint32_t blocks, uint32_t store_blocks, uint32_t erase = 4096, uint32_t unit = 256, uint32_t key = 0) {
    EXPECT_EQ(vflash_ram_create(uint64_t{blocks} * erase, erase, &ram), 0);
    vflash_ram_describe(ram, unit, key, &drv);
    drv.record = store_blocks > 0 ? 1 : 0;
    drv.store_size = uint64_t{store_blocks} * erase;
  }
  ~ram_device() { vflash_ram_free(ram); }
  ram_device(const ram_device&) = delete;
  ram_device& operator=(const ram_device&) = delete;
  uint8_t* at(uint64_t off) { return vflash_ram_bytes(ram) + off; }
};

// A mount of "fsflash" on drv at a path of the test's own, and a handle on
// it. Unmounting writes back the cache block.
class flash_mount {
 public:
  flash_mount() = default;
  explicit flash_mount(vflash_driver* drv) { EXPECT_EQ(mount(drv), 0); }
  ~flash_mount() { unmount(); }
  flash_mount(const flash_mount&) = delete;
  flash_mount& operator=(const flash_mount&) = delete;

  // 0, or the mount's code (no handle then).
  verr_t mount(vflash_driver* drv) {
    unmount();
    static int serial = 0;
    path_ = "/test_flash/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(++serial);
    if (verr_t rc = vufs_builtin_types(); rc != 0) return rc;
    vhandle type = vufs_find("fsflash");
    if (!type) return verr_last_failure();
    if (verr_t rc = vufs_mount_at(&mount_, path_.c_str(), type, drv); rc != 0) {
      vobj_release(type);
      mount_ = nullptr;
      return rc;
    }
    file_ = vufs_open(path_.c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    EXPECT_NE(file_, nullptr) << verr_get();
    return 0;
  }
  void unmount() {
    if (file_) vufs_close(file_);
    if (mount_) vobj_release(mount_);
    file_ = mount_ = nullptr;
  }

  vhandle file() const { return file_; }
  const std::string& path() const { return path_; }

  // Bytes written at pos.
  uint32_t write(uint64_t pos, const bytes& b) {
    uint32_t len = static_cast<uint32_t>(b.size());
    EXPECT_TRUE(vufs_write(file_, b.data(), &len, &pos, nullptr)) << verr_get();
    return len;
  }
  // Up to n bytes read at pos.
  bytes read(uint64_t pos, uint32_t n) {
    bytes b(n);
    uint32_t len = n;
    EXPECT_TRUE(vufs_read(file_, b.data(), &len, &pos, nullptr)) << verr_get();
    b.resize(len);
    return b;
  }
  uint64_t size() {
    vufs_attr a{};
    EXPECT_TRUE(vufs_stat(path_.c_str(), &a)) << verr_get();
    return a.size;
  }
  int64_t truncate(int64_t size) {
    EXPECT_TRUE(vufs_truncate(file_, &size)) << verr_get();
    return size;
  }
  // A zero-length write: writes back the cache block.
  void flush() {
    uint32_t len = 0;
    EXPECT_TRUE(vufs_write(file_, nullptr, &len, nullptr, nullptr)) << verr_get();
  }
  uint8_t flags() {
    uint8_t f = 0xEE;
    uint32_t len = 1;
    EXPECT_TRUE(vufs_getopt(file_, VFLASH_OPT_ERROR, &f, &len)) << verr_get();
    return f;
  }
  // The code of a control value call (0 on success).
  verr_t get(uint32_t code, void* buf, uint32_t* len) { return vufs_getopt(file_, code, buf, len) ? 0 : verr_get(); }
  verr_t set(uint32_t code, const void* buf, uint32_t* len) {
    return vufs_setopt(file_, code, buf, len) ? 0 : verr_get();
  }

 private:
  std::string path_;
  vhandle mount_ = nullptr;
  vhandle file_ = nullptr;
};
