// The littlefs engine straight on a flash driver behind the fault-injecting
// wrapper: a RAM flash, the wrapper around it, and a configuration built as
// the fslfs mount builds it whose hooks call the wrapper's descriptor. A
// program or an erase the device refuses is a bad block to the engine
// (LFS_ERR_CORRUPT), a failed read is LFS_ERR_IO, and the engine's sync is
// the device's sync (which ends what the wrapper holds back).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/flash_fault.h"
#include "storage/flash_ram.h"
#include "storage/littlefs/lfs.h"
#include "tests/storage/lfs_fixture.h"

namespace lfstest {

struct FlashBd {
  vflash_ram* ram = nullptr;
  vflash_fault* fault = nullptr;
  vflash_driver drv{};
  lfs_config cfg{};

  FlashBd(lfs_size_t block_size, lfs_size_t block_count, lfs_size_t unit) {
    EXPECT_EQ(vflash_ram_create(uint64_t{block_size} * block_count, block_size, &ram), 0);
    vflash_driver inner{};
    vflash_ram_describe(ram, unit, 0, &inner);
    EXPECT_EQ(vflash_fault_create(&inner, &fault), 0);
    vflash_fault_describe(fault, &drv);
    set_geometry(&cfg, block_size, block_count, unit);
    cfg.context = this;
    cfg.read = [](const lfs_config* k, lfs_block_t b, lfs_off_t off, void* buf, lfs_size_t n) {
      const vflash_driver& v = of(k)->drv;
      return v.read(v.user, addr(k, b, off), buf, n) == 0 ? 0 : int(LFS_ERR_IO);
    };
    cfg.prog = [](const lfs_config* k, lfs_block_t b, lfs_off_t off, const void* buf, lfs_size_t n) {
      const vflash_driver& v = of(k)->drv;
      return v.program(v.user, addr(k, b, off), buf, n) == 0 ? 0 : int(LFS_ERR_CORRUPT);
    };
    cfg.erase = [](const lfs_config* k, lfs_block_t b) {
      const vflash_driver& v = of(k)->drv;
      return v.erase_block(v.user, addr(k, b, 0)) == 0 ? 0 : int(LFS_ERR_CORRUPT);
    };
    cfg.sync = [](const lfs_config* k) {
      vflash_fault_sync(of(k)->fault);
      return vflash_fault_power_lost(of(k)->fault) ? int(LFS_ERR_IO) : 0;
    };
  }
  ~FlashBd() {
    vflash_fault_free(fault);
    vflash_ram_free(ram);
  }
  FlashBd(const FlashBd&) = delete;
  FlashBd& operator=(const FlashBd&) = delete;

  uint8_t* bytes() { return vflash_ram_bytes(ram); }
  size_t size() const { return size_t(vflash_ram_size(ram)); }
  std::vector<uint8_t> image() { return {bytes(), bytes() + size()}; }
  void load(const std::vector<uint8_t>& img) { std::memcpy(bytes(), img.data(), img.size()); }

 private:
  static FlashBd* of(const lfs_config* k) { return static_cast<FlashBd*>(k->context); }
  static uint64_t addr(const lfs_config* k, lfs_block_t b, lfs_off_t off) {
    return uint64_t{b} * k->block_size + off;
  }
};

}  // namespace lfstest
