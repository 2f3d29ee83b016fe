// File access of the store: reads, writes and truncation in raw mode
// straight to the device, in record mode through the one-block cache.
#include <algorithm>
#include <cstring>

#include "storage/flash_store.h"

namespace {

// ---- the cache --------------------------------------------------------------------

void forget_cache(vflash_store* s) {
  s->cache.block = VFLASH_NONE;
  s->cache.length = 0;
  s->cache.dirty = false;
}

// Makes logical block k the cached block, writing back another dirty block
// first. False when that write-back or the load failed (a failed load
// empties the cache).
bool cache_block(vflash_store* s, uint32_t k) {
  vflash_cache& c = s->cache;
  if (c.block == k) return true;
  if (!vflash_flush(s)) return false;
  if (!vflash_record_read(s, k, c.data.get(), &c.length)) {
    forget_cache(s);
    return false;
  }
  c.block = k;
  return true;
}

// Zero-fills the cached block from its data end up to offset o.
void extend_cache(vflash_store* s, uint32_t o) {
  vflash_cache& c = s->cache;
  if (c.length < o) std::memset(c.data.get() + c.length, 0, o - c.length);
}

// ---- record mode ----------------------------------------------------------------------

uint32_t record_read(vflash_store* s, uint64_t pos, uint8_t* buf, uint32_t len) {
  if (pos >= s->size) return 0;
  const uint64_t want = std::min<uint64_t>(len, s->size - pos);
  const uint32_t d = s->data_size;
  uint64_t done = 0;
  while (done < want) {
    const uint64_t p = pos + done;
    const auto k = static_cast<uint32_t>(p / d);
    const auto o = static_cast<uint32_t>(p % d);
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(d - o, want - done));
    if (!cache_block(s, k)) break;
    const vflash_cache& c = s->cache;
    const uint32_t have = c.length > o ? std::min(c.length - o, n) : 0;
    std::memcpy(buf + done, c.data.get() + o, have);
    std::memset(buf + done + have, 0, n - have);
    done += n;
  }
  return static_cast<uint32_t>(done);
}

uint32_t record_write(vflash_store* s, uint64_t pos, const uint8_t* buf, uint32_t len) {
  if (pos >= s->capacity) return 0;
  const uint64_t want = std::min<uint64_t>(len, s->capacity - pos);
  const uint32_t d = s->data_size;
  uint64_t done = 0;
  while (done < want) {
    const uint64_t p = pos + done;
    const auto k = static_cast<uint32_t>(p / d);
    const auto o = static_cast<uint32_t>(p % d);
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(d - o, want - done));
    if (n == d) {
      if (s->cache.block == k) forget_cache(s);
      if (!vflash_record_write(s, k, buf + done, d)) break;
    } else {
      if (!cache_block(s, k)) break;
      vflash_cache& c = s->cache;
      extend_cache(s, o);
      std::memcpy(c.data.get() + o, buf + done, n);
      c.length = std::max(c.length, o + n);
      c.dirty = true;
    }
    done += n;
  }
  s->size = std::max(s->size, pos + done);
  if (s->drv->write_through) vflash_flush(s);
  return static_cast<uint32_t>(done);
}

// ---- raw mode ----------------------------------------------------------------------------

uint32_t raw_read(vflash_store* s, uint64_t pos, uint8_t* buf, uint32_t len) {
  if (pos >= s->size) return 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(len, s->size - pos));
  return vflash_dev_read(s, pos, buf, n) ? n : 0;
}

uint32_t raw_write(vflash_store* s, uint64_t pos, const uint8_t* buf, uint32_t len) {
  if (pos >= s->capacity) return 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(len, s->capacity - pos));
  return vflash_dev_write(s, pos, buf, n, nullptr);
}

}  // namespace

bool vflash_flush(vflash_store* s) {
  vflash_cache& c = s->cache;
  if (!c.dirty) return true;
  if (!vflash_record_write(s, c.block, c.data.get(), c.length)) return false;
  c.dirty = false;
  return true;
}

void vflash_read(vflash_store* s, uint64_t pos, uint8_t* buf, uint32_t* len) {
  *len = s->record ? record_read(s, pos, buf, *len) : raw_read(s, pos, buf, *len);
}

void vflash_write(vflash_store* s, uint64_t pos, const uint8_t* buf, uint32_t* len) {
  if (s->record && *len == 0) {
    vflash_flush(s);
    return;
  }
  *len = s->record ? record_write(s, pos, buf, *len) : raw_write(s, pos, buf, *len);
}

void vflash_truncate(vflash_store* s, uint64_t* size) {
  const uint64_t target = std::min(*size, s->capacity);
  const uint32_t d = s->data_size;
  // The block that ends the file and the offset in it; the very end of the
  // store is the end of the last block.
  const auto k = static_cast<uint32_t>(target == s->capacity ? s->logical - 1 : target / d);
  const auto o = static_cast<uint32_t>(target - uint64_t{k} * d);
  for (uint32_t j = s->logical - 1; j > k; --j) {
    if (s->cache.block == j) forget_cache(s);
    if (!vflash_record_release(s, j)) {
      *size = s->size = vflash_end_at_or_below(s, j);
      return;
    }
  }
  if (!cache_block(s, k)) {
    *size = s->size = vflash_end_at_or_below(s, k);
    return;
  }
  extend_cache(s, o);
  s->cache.length = o;
  s->cache.dirty = true;
  *size = s->size = target;
  if (s->drv->write_through) vflash_flush(s);
}

void vflash_write_block(vflash_store* s, uint32_t n, const uint8_t* buf, uint32_t* len) {
  static const uint8_t kEmpty = 0;
  if (!buf) buf = &kEmpty;  // an empty block
  const uint32_t d = s->data_size;
  const uint32_t m = std::min(*len, d);
  if (s->cache.block == n) forget_cache(s);
  if (!vflash_record_write(s, n, buf, m)) {
    *len = 0;
    return;
  }
  *len = m;
  const uint64_t start = uint64_t{n} * d;
  // n is the last present block when the file ends inside it: its new
  // length sets the size.
  if (s->size >= start && s->size <= start + d)
    s->size = start + m;
  else
    s->size = std::max(s->size, start + m);
}
