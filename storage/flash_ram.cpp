// The RAM flash driver.
#include "storage/flash_ram.h"

#include <cstring>
#include <memory>
#include <new>

// Holds the whole device in memory: bytes has size bytes, all 0xFF after creation, and key is what
// get_key returns once describe has set it.
struct vflash_ram {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
  uint32_t erase_block = 0;
  uint32_t key = 0;
};

namespace {

vflash_ram* ram_of(void* user) { return static_cast<vflash_ram*>(user); }

// Checks addr first and then compares len with what is left, so addr + len is never computed and
// cannot overflow; with size 4096, addr 4000 and len 200 fails because 200 > 96.
bool inside(const vflash_ram* r, uint64_t addr, uint64_t len) { return addr <= r->size && len <= r->size - addr; }

verr_t ram_read(void* user, uint64_t addr, void* buf, uint32_t len) {
  vflash_ram* r = ram_of(user);
  if (!buf || !inside(r, addr, len)) return VERR_INVAL;
  std::memcpy(buf, r->bytes.get() + addr, len);
  return 0;
}

verr_t ram_program(void* user, uint64_t addr, const void* buf, uint32_t len) {
  vflash_ram* r = ram_of(user);
  if (!buf || !inside(r, addr, len)) return VERR_INVAL;
  uint8_t* dst = r->bytes.get() + addr;
  const auto* src = static_cast<const uint8_t*>(buf);
  // A program can only clear bits, as on flash: 0xF0 programmed over 0x3C leaves 0x30, and only an
  // erase sets bits back to 1.
  for (uint32_t i = 0; i < len; ++i) dst[i] &= src[i];
  return 0;
}

verr_t ram_erase(void* user, uint64_t addr) {
  vflash_ram* r = ram_of(user);
  // The address must start an erase block, and the whole block must lie inside the device.
  if (addr % r->erase_block != 0 || !inside(r, addr, r->erase_block)) return VERR_INVAL;
  std::memset(r->bytes.get() + addr, 0xFF, r->erase_block);
  return 0;
}

verr_t ram_erase_chip(void* user, uint64_t) {
  vflash_ram* r = ram_of(user);
  std::memset(r->bytes.get(), 0xFF, r->size);
  return 0;
}

uint32_t ram_key(void* user) { return ram_of(user)->key; }

}  // namespace

verr_t vflash_ram_create(uint64_t size, uint32_t erase_block, vflash_ram** out) {
  if (!out || erase_block == 0 || size == 0 || size % erase_block != 0) return VERR_INVAL;
  auto r = std::unique_ptr<vflash_ram>(new (std::nothrow) vflash_ram);
  if (!r) return VERR_NOMEM;
  r->bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!r->bytes) return VERR_NOMEM;
  std::memset(r->bytes.get(), 0xFF, size);
  r->size = size;
  r->erase_block = erase_block;
  *out = r.release();
  return 0;
}

void vflash_ram_free(vflash_ram* ram) { delete ram; }

void vflash_ram_describe(vflash_ram* ram, uint32_t program_unit, uint32_t key, vflash_driver* drv) {
  // Every field not set below stays zero, so block is 0 and get_key stays null when key is 0.
  ram->key = key;
  *drv = vflash_driver{};
  drv->device_size = ram->size;
  drv->erase_block_size = ram->erase_block;
  drv->program_unit = program_unit;
  drv->read = ram_read;
  drv->program = ram_program;
  drv->erase_block = ram_erase;
  drv->erase_chip = ram_erase_chip;
  if (key != 0) drv->get_key = ram_key;
  drv->user = ram;
}

uint8_t* vflash_ram_bytes(vflash_ram* ram) { return ram->bytes.get(); }
uint64_t vflash_ram_size(const vflash_ram* ram) { return ram->size; }
