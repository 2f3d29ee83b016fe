// Record mode: the scan at attach, writing a new version of a logical block
// to a free physical block with read-back verification, reading a block,
// and releasing blocks. The invariants are in flash_store.h; in short, a
// block that may hold an old copy of logical block k stays on k's stale
// list until it has been erased, and k's next sequence number is above
// every copy of k on the device.
#include <algorithm>
#include <cstring>

#include "storage/flash_crypto.h"
#include "storage/flash_record.h"
#include "storage/flash_store.h"

namespace {

uint64_t block_offset(const vflash_store* s, uint32_t b) { return uint64_t{b} * s->erase_size; }
uint64_t block_address(const vflash_store* s, uint32_t b) { return s->drv->base + block_offset(s, b); }

uint32_t index_of(const vflash_store* s, vlist* link) {
  return static_cast<uint32_t>(vlist_entry(link, &vflash_phys::stale) - s->phys.get());
}

// Puts block b on k's stale list (off any list it was on).
void mark_stale(vflash_store* s, uint32_t b, uint32_t k) {
  vlist_unlink(&s->phys[b].stale);
  vlist_push_back(&s->map[k].stale, &s->phys[b].stale);
}

void unmap(vflash_store* s, uint32_t k) {
  vflash_map& m = s->map[k];
  m.phys = VFLASH_NONE;
  m.length = 0;
  m.seq = 0;
}

// Stored bytes allowed in a record of this store.
uint32_t min_stored(const vflash_store* s) { return s->sealed ? VFLASH_SEAL : 0; }
uint32_t max_stored(const vflash_store* s) { return s->data_size + min_stored(s); }

uint32_t data_length(const vflash_store* s, uint32_t stored) { return stored - min_stored(s); }

// ---- the key -----------------------------------------------------------------

// The key of one seal or open; released at the end of the scope.
class key_use {
 public:
  explicit key_use(const vflash_driver* d) : d_(d), id_(d->get_key ? d->get_key(d->user) : 0) {}
  ~key_use() {
    if (id_ != 0 && d_->release_key) d_->release_key(d_->user, id_);
  }
  key_use(const key_use&) = delete;
  key_use& operator=(const key_use&) = delete;
  uint32_t id() const { return id_; }

 private:
  const vflash_driver* d_;
  uint32_t id_;
};

// ---- reading records -------------------------------------------------------------

// Reads the record in physical block b into readback and checks it. Returns
// 1 valid (*h filled), 0 invalid, -1 the device could not be read.
// The stored length must lie in [lo, hi].
int load_record_within(vflash_store* s, uint32_t b, uint32_t lo, uint32_t hi, vflash_header* h) {
  uint8_t* rec = s->readback.get();
  if (!vflash_dev_read(s, block_offset(s, b), rec, VFLASH_HEADER)) return -1;
  if (!vflash_header_decode(rec, s->logical, lo, hi, h)) return 0;
  if (!vflash_dev_read(s, block_offset(s, b) + VFLASH_HEADER, rec + VFLASH_HEADER, h->stored)) return -1;
  return vflash_record_check(rec, *h) ? 1 : 0;
}

int load_record(vflash_store* s, uint32_t b, vflash_header* h) {
  return load_record_within(s, b, min_stored(s), max_stored(s), h);
}

// ---- choosing a block ---------------------------------------------------------------

bool usable(const vflash_store* s, uint32_t b) { return s->phys[b].good && s->phys[b].free; }

// A good free block searched outward from a random start, or none.
uint32_t choose_block(vflash_store* s) {
  const uint32_t p = s->blocks;
  uint32_t start = p / 2;
  uint8_t r[4];
  if (vflash_random(s, r, sizeof r)) start = static_cast<uint32_t>(r[0] | r[1] << 8 | r[2] << 16 | uint32_t{r[3]} << 24);
  start %= p;
  for (uint32_t i = 0; i < p; ++i) {
    if (start + i < p && usable(s, start + i)) return start + i;
    if (start >= i && usable(s, start - i)) return start - i;
  }
  return VFLASH_NONE;
}

// ---- writing records ------------------------------------------------------------------

// Builds the record of (k, seq, data) for physical block b in staging; its
// total length in *total. False when sealing failed.
bool build_record(vflash_store* s, uint32_t b, uint32_t k, uint32_t seq, const uint8_t* data, uint32_t len,
                  uint32_t* total) {
  uint8_t* rec = s->staging.get();
  uint8_t* stored = rec + VFLASH_HEADER;
  const vflash_header h{k, len + min_stored(s), seq};
  if (!s->sealed) {
    std::memmove(stored, data, len);
  } else {
    if (!vflash_random(s, stored, VFLASH_NONCE)) return false;
    key_use key(s->drv);
    if (key.id() == 0) return false;
    uint8_t aad[VFLASH_AAD];
    vflash_record_aad(aad, block_address(s, b), h);
    if (vflash_gcm_seal(key.id(), stored, aad, data, len, stored + VFLASH_NONCE) != 0) return false;
  }
  vflash_header_encode(rec, h);
  *total = VFLASH_HEADER + h.stored;
  return true;
}

// Programs the staged record into b and reads it back. *erased tells whether
// b was erased (its old content is gone).
bool program_and_verify(vflash_store* s, uint32_t b, uint32_t total, bool* erased) {
  if (vflash_dev_write(s, block_offset(s, b), s->staging.get(), total, erased) != total) return false;
  if (!vflash_dev_read(s, block_offset(s, b), s->readback.get(), total)) return false;
  return std::memcmp(s->readback.get(), s->staging.get(), total) == 0;
}

// Erases every block on k's stale list. False (flag 4) at the first failure.
bool purge_stale(vflash_store* s, uint32_t k) {
  vlist* head = &s->map[k].stale;
  while (!vlist_empty(head)) {
    const uint32_t b = index_of(s, head->next);
    if (!vflash_dev_erase(s, b)) return false;
    vlist_unlink(&s->phys[b].stale);
  }
  return true;
}

// The sequence number for k's next version. When k's copies have used up
// the numbers, the older copies are erased first so that only the mapped
// one is left; *wrapped then tells that the mapped copy itself must be
// erased before the new version is complete.
bool next_sequence(vflash_store* s, uint32_t k, uint32_t* seq, bool* wrapped) {
  vflash_map& m = s->map[k];
  *wrapped = false;
  if (m.top_seq == UINT32_MAX) {
    if (!purge_stale(s, k)) return false;
    m.top_seq = m.phys == VFLASH_NONE ? 0 : m.seq;
  }
  *wrapped = m.top_seq == UINT32_MAX;
  *seq = *wrapped ? 1 : m.top_seq + 1;
  return true;
}

// The new copy of k in b is verified: b becomes k's block and the old one is
// released. After a wrap the old copy carries a higher number than the new
// one, so it is erased at once; when that fails k stays on its old copy
// (which the next attach would pick too) and the result is false.
bool commit(vflash_store* s, uint32_t k, uint32_t b, uint32_t len, uint32_t seq, bool wrapped) {
  vflash_map& m = s->map[k];
  const uint32_t old = m.phys;
  if (old != VFLASH_NONE && old != b) {
    if (wrapped && !vflash_dev_erase(s, old)) {
      mark_stale(s, b, k);
      return false;
    }
    s->phys[old].free = s->phys[old].good;
    if (!wrapped) mark_stale(s, old, k);
  }
  s->phys[b].free = 0;
  m.phys = b;
  m.length = len;
  m.seq = seq;
  m.top_seq = wrapped ? seq : std::max(m.top_seq, seq);
  return true;
}

bool write_record(vflash_store* s, uint32_t k, const uint8_t* data, uint32_t len) {
  uint32_t seq;
  bool wrapped;
  if (!next_sequence(s, k, &seq, &wrapped)) return false;
  vflash_map& m = s->map[k];
  // Each pass either succeeds, fails, or marks one more block bad, so at
  // most P passes run.
  for (uint32_t pass = 0; pass <= s->blocks; ++pass) {
    uint32_t b = choose_block(s);
    if (b == VFLASH_NONE) b = m.phys;  // nothing free: rewrite in place
    if (b == VFLASH_NONE) return false;
    const bool in_place = b == m.phys;
    uint32_t total;
    if (!build_record(s, b, k, seq, data, len, &total)) return false;
    bool erased = false;
    const bool ok = program_and_verify(s, b, total, &erased);
    if (erased) {
      vlist_unlink(&s->phys[b].stale);  // whatever old copy b held is gone
      m.top_seq = std::max(m.top_seq, seq);
    }
    if (ok) return commit(s, k, b, len, seq, wrapped);
    s->phys[b].good = 0;
    s->phys[b].free = 0;
    if (!erased) {
      // b is unchanged: in place, k keeps its old copy.
      if (in_place) return false;
      continue;
    }
    mark_stale(s, b, k);  // part or all of this version may be there
    if (in_place) {
      unmap(s, k);
      return false;
    }
  }
  return false;
}

}  // namespace

// ---- scan --------------------------------------------------------------------------------

void vflash_scan(vflash_store* s) {
  for (uint32_t b = 0; b < s->blocks; ++b) {
    s->phys[b].good = 1;
    s->phys[b].free = 0;
    vlist_init(&s->phys[b].stale);
  }
  for (uint32_t k = 0; k < s->logical; ++k) {
    s->map[k] = vflash_map{};
    vlist_init(&s->map[k].stale);
  }
  s->seal_mismatch = false;
  for (uint32_t b = 0; b < s->blocks; ++b) {
    vflash_header h;
    // Lengths that only a record of the other kind can have are read too,
    // so that such a record is recognised rather than taken for free space.
    const int r = load_record_within(s, b, 0, s->data_size + VFLASH_SEAL, &h);
    if (r < 0) {
      s->phys[b].good = 0;  // unreadable: never erased or reused by this mount
      continue;
    }
    if (r > 0 && (h.stored < min_stored(s) || h.stored > max_stored(s))) {
      s->seal_mismatch = true;  // sealed without a key here, or plain under one
      s->phys[b].good = 0;
      continue;
    }
    if (r == 0) {
      s->phys[b].free = 1;
      continue;
    }
    vflash_map& m = s->map[h.index];
    m.top_seq = std::max(m.top_seq, h.seq);
    if (m.phys != VFLASH_NONE && h.seq <= m.seq) {
      s->phys[b].free = 1;
      mark_stale(s, b, h.index);
      continue;
    }
    if (m.phys != VFLASH_NONE) {
      s->phys[m.phys].free = 1;
      mark_stale(s, m.phys, h.index);
    }
    m.phys = b;
    m.length = data_length(s, h.stored);
    m.seq = h.seq;
  }
  s->size = 0;
  for (uint32_t k = s->logical; k-- > 0;) {
    if (s->map[k].phys != VFLASH_NONE) {
      s->size = uint64_t{k} * s->data_size + s->map[k].length;
      break;
    }
  }
}

bool vflash_seal_matches(vflash_store* s) {
  if (s->seal_mismatch) return false;
  if (!s->sealed) return true;
  // One record that opens proves the key; the others are read (and fail
  // alone, if tampered with) as they are used. Usually the first one decides.
  const uint8_t flags = s->drv->error_flags;
  bool any = false, opened = false;
  for (uint32_t k = 0; k < s->logical && !opened; ++k) {
    if (s->map[k].phys == VFLASH_NONE) continue;
    any = true;
    uint32_t len = 0;
    opened = vflash_record_read(s, k, s->cache.data.get(), &len);
  }
  s->drv->error_flags = flags;
  return opened || !any;
}

// ---- blocks ---------------------------------------------------------------------------------

bool vflash_record_write(vflash_store* s, uint32_t k, const uint8_t* data, uint32_t len) {
  if (write_record(s, k, data, len)) return true;
  s->drv->error_flags |= VFLASH_ERR_PROGRAM;
  return false;
}

bool vflash_record_read(vflash_store* s, uint32_t k, uint8_t* out, uint32_t* len) {
  const vflash_map& m = s->map[k];
  *len = 0;
  if (m.phys == VFLASH_NONE) return true;
  vflash_header h;
  bool ok = load_record(s, m.phys, &h) > 0 && h.index == k && h.seq == m.seq &&
            data_length(s, h.stored) == m.length;
  const uint8_t* stored = s->readback.get() + VFLASH_HEADER;
  if (ok && !s->sealed) {
    std::memcpy(out, stored, m.length);
  } else if (ok) {
    key_use key(s->drv);
    uint8_t aad[VFLASH_AAD];
    vflash_record_aad(aad, block_address(s, m.phys), h);
    ok = key.id() != 0 &&
         vflash_gcm_open(key.id(), stored, aad, stored + VFLASH_NONCE, m.length + VFLASH_TAG, out) == 0;
  }
  if (!ok) {
    std::memset(out, 0, s->data_size);
    s->drv->error_flags |= VFLASH_ERR_READ;
    return false;
  }
  *len = m.length;
  return true;
}

bool vflash_record_release(vflash_store* s, uint32_t k) {
  vflash_map& m = s->map[k];
  if (!purge_stale(s, k)) return false;
  if (m.phys != VFLASH_NONE) {
    if (!vflash_dev_erase(s, m.phys)) return false;
    s->phys[m.phys].free = s->phys[m.phys].good;
    unmap(s, k);
  }
  m.top_seq = 0;
  return true;
}

void vflash_forget_block(vflash_store* s, uint32_t b) {
  vlist_unlink(&s->phys[b].stale);
  for (uint32_t k = 0; k < s->logical; ++k) {
    if (s->map[k].phys != b) continue;
    unmap(s, k);
    if (s->cache.block == k && !s->cache.dirty) s->cache.block = VFLASH_NONE;
  }
  s->phys[b].free = s->phys[b].good;
  s->size = vflash_end_at_or_below(s, s->logical - 1);
}

void vflash_forget_all(vflash_store* s) {
  for (uint32_t b = 0; b < s->blocks; ++b) {
    vlist_unlink(&s->phys[b].stale);
    s->phys[b].free = s->phys[b].good;
  }
  for (uint32_t k = 0; k < s->logical; ++k) {
    unmap(s, k);
    s->map[k].top_seq = 0;
  }
  s->cache.block = VFLASH_NONE;
  s->cache.dirty = false;
  s->size = 0;
}

uint64_t vflash_end_at_or_below(vflash_store* s, uint32_t k) {
  for (uint32_t j = k + 1; j-- > 0;) {
    if (s->cache.block == j) return uint64_t{j} * s->data_size + s->cache.length;
    if (s->map[j].phys != VFLASH_NONE) return uint64_t{j} * s->data_size + s->map[j].length;
  }
  return 0;
}
