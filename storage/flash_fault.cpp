// The fault-injecting flash wrapper.
#include "storage/flash_fault.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

struct vflash_fault {
  vflash_driver inner{};
  mutable std::mutex lock;
  std::vector<vflash_fault_counts> counts;  // per erase block
  std::vector<vflash_bad> bad;              // per erase block
  uint64_t writes = 0;                      // program and erase calls
  uint64_t cut_left = 0;                    // calls still allowed through; 0 = no cut armed
  bool torn = false;
  bool lost = false;
  // Held writes: the blocks changed since the last sync, in the order of
  // their first change, each with its bytes at that sync.
  bool hold = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> held;
  uint64_t syncs = 0;
};

namespace {

vflash_fault* fault_of(void* user) { return static_cast<vflash_fault*>(user); }

uint64_t block_of(const vflash_fault* f, uint64_t addr) {
  const uint64_t b = (addr - f->inner.base) / f->inner.erase_block_size;
  return std::min<uint64_t>(b, f->counts.size() - 1);
}

vflash_bad bad_at(const vflash_fault* f, uint64_t addr) {
  return addr < f->inner.base ? vflash_bad::none : f->bad[block_of(f, addr)];
}

// Counts one program or erase call against the cut. Returns false when the
// power is already gone; *last tells that this call is the one the cut
// happens after.
bool pass_write(vflash_fault* f, bool* last) {
  *last = false;
  if (f->lost) return false;
  ++f->writes;
  if (f->cut_left != 0 && --f->cut_left == 0) {
    f->lost = true;
    *last = true;
  }
  return true;
}

verr_t fault_read(void* user, uint64_t addr, void* buf, uint32_t len) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  if (f->lost) return VERR_IO;
  if (addr >= f->inner.base) ++f->counts[block_of(f, addr)].reads;
  if (bad_at(f, addr) == vflash_bad::read_error) return VERR_IO;
  return f->inner.read(f->inner.user, addr, buf, len);
}

uint64_t block_addr(const vflash_fault* f, uint64_t b) { return f->inner.base + b * f->inner.erase_block_size; }

// Before a change reaches block b while writes are held: remembers its
// bytes the first time since the last sync. A block that cannot be read
// is not remembered (it then keeps whatever reaches it).
void hold_before_change(vflash_fault* f, uint64_t addr) {
  if (!f->hold || addr < f->inner.base) return;
  const uint64_t b = block_of(f, addr);
  for (const auto& h : f->held)
    if (h.first == b) return;
  std::vector<uint8_t> old(f->inner.erase_block_size);
  if (f->inner.read(f->inner.user, block_addr(f, b), old.data(), f->inner.erase_block_size) != 0) return;
  f->held.emplace_back(b, std::move(old));
}

// The power went: the first block changed since the last sync goes back to
// its bytes at that sync.
void revert_first_held(vflash_fault* f) {
  if (f->held.empty()) return;
  const auto& [b, old] = f->held.front();
  const uint64_t at = block_addr(f, b);
  if (f->inner.erase_block(f->inner.user, at) == 0)
    f->inner.program(f->inner.user, at, old.data(), f->inner.erase_block_size);
  f->held.clear();
}

// The common gate of a program or an erase, under the wrapper's lock: the
// power cut, the per-block counter, then the bad-block rule. True when the
// call goes on to the device (last: it is the call at the cut); false with
// the answer in *rc.
bool admit_write(vflash_fault* f, uint64_t addr, uint64_t vflash_fault_counts::*counter, bool* last, verr_t* rc) {
  *rc = VERR_IO;
  if (!pass_write(f, last)) return false;
  if (addr >= f->inner.base) ++(f->counts[block_of(f, addr)].*counter);
  const bool erase = counter == &vflash_fault_counts::erases;
  switch (bad_at(f, addr)) {
    case vflash_bad::loud:
      return false;
    case vflash_bad::silent:
      *rc = 0;
      return false;
    case vflash_bad::program_error:
      if (!erase) return false;
      break;
    case vflash_bad::erase_error:
      if (erase) return false;
      break;
    case vflash_bad::program_noop:
      if (!erase) {
        *rc = 0;
        return false;
      }
      break;
    case vflash_bad::erase_noop:
      if (erase) {
        *rc = 0;
        return false;
      }
      break;
    case vflash_bad::none:
    case vflash_bad::read_error:
      break;
  }
  hold_before_change(f, addr);
  return true;
}

verr_t fault_program(void* user, uint64_t addr, const void* buf, uint32_t len) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  bool last;
  verr_t rc;
  if (!admit_write(f, addr, &vflash_fault_counts::programs, &last, &rc)) {
    if (last) revert_first_held(f);
    return rc;
  }
  if (last && f->torn) {
    const uint32_t half = len / 2;
    if (half != 0) f->inner.program(f->inner.user, addr, buf, half);
    revert_first_held(f);
    return VERR_IO;
  }
  rc = f->inner.program(f->inner.user, addr, buf, len);
  if (last) revert_first_held(f);
  return rc;
}

verr_t fault_erase(void* user, uint64_t addr) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  bool last;
  verr_t rc;
  if (!admit_write(f, addr, &vflash_fault_counts::erases, &last, &rc)) {
    if (last) revert_first_held(f);
    return rc;
  }
  rc = f->inner.erase_block(f->inner.user, addr);
  if (last) revert_first_held(f);
  return rc;
}

verr_t fault_erase_chip(void* user, uint64_t zero) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  bool last;
  if (!pass_write(f, &last)) return VERR_IO;
  for (auto& c : f->counts) ++c.erases;
  return f->inner.erase_chip(f->inner.user, zero);
}

verr_t fault_get_serial(void* user, void* buf, uint32_t* len) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  return f->lost ? VERR_IO : f->inner.get_serial(f->inner.user, buf, len);
}

verr_t fault_set_serial(void* user, const void* buf, uint32_t* len) {
  vflash_fault* f = fault_of(user);
  std::lock_guard g(f->lock);
  return f->lost ? VERR_IO : f->inner.set_serial(f->inner.user, buf, len);
}

uint32_t fault_get_key(void* user) {
  vflash_fault* f = fault_of(user);
  return f->inner.get_key(f->inner.user);
}

void fault_release_key(void* user, uint32_t key) {
  vflash_fault* f = fault_of(user);
  f->inner.release_key(f->inner.user, key);
}

}  // namespace

verr_t vflash_fault_create(const vflash_driver* inner, vflash_fault** out) {
  if (!inner || !out || !inner->read || !inner->program || !inner->erase_block || inner->erase_block_size == 0 ||
      inner->device_size == 0)
    return VERR_INVAL;
  auto f = std::unique_ptr<vflash_fault>(new (std::nothrow) vflash_fault);
  if (!f) return VERR_NOMEM;
  const uint64_t blocks = (inner->device_size + inner->erase_block_size - 1) / inner->erase_block_size;
  try {
    f->counts.assign(blocks, vflash_fault_counts{});
    f->bad.assign(blocks, vflash_bad::none);
  } catch (const std::bad_alloc&) {
    return VERR_NOMEM;
  }
  f->inner = *inner;
  *out = f.release();
  return 0;
}

void vflash_fault_free(vflash_fault* f) { delete f; }

void vflash_fault_describe(vflash_fault* f, vflash_driver* out) {
  *out = f->inner;
  out->read = fault_read;
  out->program = fault_program;
  out->erase_block = fault_erase;
  out->erase_chip = f->inner.erase_chip ? fault_erase_chip : nullptr;
  out->get_serial = f->inner.get_serial ? fault_get_serial : nullptr;
  out->set_serial = f->inner.set_serial ? fault_set_serial : nullptr;
  out->get_key = f->inner.get_key ? fault_get_key : nullptr;
  out->release_key = f->inner.release_key ? fault_release_key : nullptr;
  out->user = f;
}

void vflash_fault_cut_after(vflash_fault* f, uint64_t n, bool torn) {
  std::lock_guard g(f->lock);
  f->cut_left = n;
  f->torn = torn;
}

bool vflash_fault_power_lost(const vflash_fault* f) {
  std::lock_guard g(f->lock);
  return f->lost;
}

void vflash_fault_restore(vflash_fault* f) {
  std::lock_guard g(f->lock);
  f->lost = false;
  f->cut_left = 0;
  f->held.clear();
}

void vflash_fault_hold_writes(vflash_fault* f, bool on) {
  std::lock_guard g(f->lock);
  f->hold = on;
  f->held.clear();
}

void vflash_fault_sync(vflash_fault* f) {
  std::lock_guard g(f->lock);
  if (f->lost) return;
  f->held.clear();
  ++f->syncs;
}

uint64_t vflash_fault_syncs(const vflash_fault* f) {
  std::lock_guard g(f->lock);
  return f->syncs;
}

void vflash_fault_set_bad(vflash_fault* f, uint64_t b, vflash_bad mode) {
  std::lock_guard g(f->lock);
  if (b < f->bad.size()) f->bad[b] = mode;
}

vflash_fault_counts vflash_fault_block(const vflash_fault* f, uint64_t b) {
  std::lock_guard g(f->lock);
  return b < f->counts.size() ? f->counts[b] : vflash_fault_counts{};
}

uint64_t vflash_fault_writes(const vflash_fault* f) {
  std::lock_guard g(f->lock);
  return f->writes;
}

void vflash_fault_reset_counts(vflash_fault* f) {
  std::lock_guard g(f->lock);
  std::fill(f->counts.begin(), f->counts.end(), vflash_fault_counts{});
  f->writes = 0;
}

uint64_t vflash_fault_blocks(const vflash_fault* f) {
  std::lock_guard g(f->lock);
  return f->counts.size();
}
