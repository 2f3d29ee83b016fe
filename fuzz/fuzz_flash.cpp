// libFuzzer target: a record-mode flash store attached on an arbitrary
// device image, plain or sealed, then the whole file read through the
// file path and block by block through the block control values; on
// request the image is then written and truncated and attached again.
//
// Input: byte 0 holds switches, byte 1 the store size in blocks (1 to 8,
// taken modulo 8), the rest is the image of an 8-block device of 4096-byte
// erase blocks (missing bytes read as erased). Switches:
//   0x01 sealed records (a fixed AES key);
//   0x02 every block whose first word is the record magic and whose length
//        fits gets the CRC-32 of its stored bytes at offset 16 (the rest of
//        the header stays as given), so that the checks past it are reached;
//   0x04 after reading, write across two blocks, truncate, attach again and
//        read again;
//   0x08 write-through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/flash_crypto.h"
#include "storage/flash_ram.h"
#include "storage/flash_record.h"
#include "storage/flash_store.h"
#include "storage/vcrc32.h"

namespace {

constexpr uint32_t kErase = 4096;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kChunk = 3000;  // read size: not a divisor of the block data

uint32_t sealing_key() {
  static const uint32_t key = [] {
    const uint8_t k[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    uint32_t id = 0;
    if (vflash_key_import(k, sizeof k, &id) != 0) std::abort();
    return id;
  }();
  return key;
}

// Writes the checksum of every block that starts with the magic and whose
// length fits the block, as the record format defines it: the CRC-32 of the
// stored bytes only.
void fix_checksums(uint8_t* dev) {
  for (uint32_t b = 0; b < kBlocks; ++b) {
    uint8_t* rec = dev + b * kErase;
    uint32_t magic, stored;
    std::memcpy(&magic, rec, 4);
    std::memcpy(&stored, rec + 8, 4);
    if (magic != VFLASH_MAGIC || stored > kErase - VFLASH_HEADER) continue;
    const uint32_t crc = vcrc32(0, rec + VFLASH_HEADER, stored);
    std::memcpy(rec + 16, &crc, 4);
  }
}

// Reads the whole file and every logical block; touches every byte read.
void read_all(vflash_store* s) {
  std::vector<uint8_t> buf(kChunk > s->data_size ? kChunk : s->data_size);
  volatile uint32_t sum = 0;
  for (uint64_t pos = 0; pos <= s->capacity; pos += kChunk) {
    uint32_t len = kChunk;
    vflash_read(s, pos, buf.data(), &len);
    for (uint32_t i = 0; i < len; ++i) sum = sum + buf[i];
    if (len == 0) break;
  }
  for (uint32_t n = 0; n < s->logical; ++n) {
    uint32_t len = s->data_size;
    if (vflash_getopt(s, VFLASH_OPT_BLOCK + n, buf.data(), &len) != 0) std::abort();
    if (len > s->data_size) std::abort();
    for (uint32_t i = 0; i < len; ++i) sum = sum + buf[i];
  }
}

// Attaches a store on drv and runs body on it under its lock.
template <class Fn>
void with_store(vflash_driver* drv, Fn&& body) {
  vflash_store* s = nullptr;
  if (vflash_store_create(&s) != 0) std::abort();
  if (vflash_store_attach(s, drv) == 0) {
    vflash_hold g(s);
    if (s->size > s->capacity) std::abort();
    body(s);
  }
  vflash_store_destroy(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t sw = data[0];
  const uint32_t store = data[1] % kBlocks + 1;
  vflash_ram* ram = nullptr;
  if (vflash_ram_create(uint64_t{kBlocks} * kErase, kErase, &ram) != 0) std::abort();
  uint8_t* dev = vflash_ram_bytes(ram);
  std::memcpy(dev, data + 2, std::min<size_t>(size - 2, kBlocks * kErase));
  if (sw & 0x02) fix_checksums(dev);
  vflash_driver drv{};
  vflash_ram_describe(ram, 512, (sw & 0x01) ? sealing_key() : 0, &drv);
  drv.record = 1;
  drv.store_size = uint64_t{store} * kErase;
  drv.write_through = (sw & 0x08) ? 1 : 0;
  with_store(&drv, [&](vflash_store* s) {
    read_all(s);
    if (!(sw & 0x04)) return;
    std::vector<uint8_t> piece(s->data_size + 100, 0x5A);
    uint32_t len = static_cast<uint32_t>(piece.size());
    vflash_write(s, s->data_size / 2, piece.data(), &len);
    uint64_t cut = s->size / 3;
    vflash_truncate(s, &cut);
  });
  if (sw & 0x04) with_store(&drv, read_all);
  vflash_ram_free(ram);
  return 0;
}
