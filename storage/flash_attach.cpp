// The store's life cycle: create, attach with the descriptor's validation,
// destroy.
#include <new>

#include "core/vsync.h"
#include "storage/flash_record.h"
#include "storage/flash_store.h"

namespace {

constexpr uint32_t kRecordUnit = 4096;  // record mode: erase blocks are multiples of this

// Raw-mode rules, which record mode extends.
bool valid_common(const vflash_driver& d) {
  return d.read && d.program && d.erase_block && d.device_size != 0 && d.erase_block_size != 0 &&
         d.program_unit != 0 && d.program_unit <= d.erase_block_size && d.erase_block_size % d.program_unit == 0 &&
         d.base <= UINT64_MAX - d.device_size;
}

bool valid_record(const vflash_driver& d) {
  const uint64_t e = d.erase_block_size;
  return e >= kRecordUnit && e % kRecordUnit == 0 && d.device_size >= e && d.device_size % e == 0 &&
         d.store_size != 0 && d.store_size <= d.device_size && d.store_size % e == 0 && d.base % e == 0 &&
         d.device_size / e <= 0xFFFFFFFFu;
}

template <class T>
std::unique_ptr<T[]> make_array(uint64_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// Allocates the record-mode tables and buffers; false when memory is short.
bool allocate(vflash_store* s) {
  s->phys = make_array<vflash_phys>(s->blocks);
  s->map = make_array<vflash_map>(s->logical);
  s->staging = make_array<uint8_t>(s->erase_size);
  s->readback = make_array<uint8_t>(s->erase_size);
  s->cache.data = make_array<uint8_t>(s->data_size);
  return s->phys && s->map && s->staging && s->readback && s->cache.data;
}

void release_tables(vflash_store* s) {
  s->phys.reset();
  s->map.reset();
  s->staging.reset();
  s->readback.reset();
  s->cache = vflash_cache{};
}

}  // namespace

vflash_hold::vflash_hold(vflash_store* s) : lock_(s->lock), rc_(vmutex_lock(lock_, VTIMEOUT_INFINITE)) {}

vflash_hold::~vflash_hold() {
  if (rc_ == 0) vmutex_unlock(lock_);
}

verr_t vflash_store_create(vflash_store** out) {
  auto* s = new (std::nothrow) vflash_store;
  if (!s) return VERR_NOMEM;
  if (verr_t rc = vmutex_create(&s->lock); rc != 0) {
    delete s;
    return rc;
  }
  *out = s;
  return 0;
}

void vflash_store_destroy(vflash_store* s) {
  if (!s) return;
  {
    vflash_hold g(s);
    if (s->drv && s->record) vflash_flush(s);
  }
  vflash_random_close(s);
  vobj_release(s->lock);
  delete s;
}

verr_t vflash_store_attach(vflash_store* s, vflash_driver* drv) {
  if (!s || !drv) return VERR_INVAL;
  vflash_hold g(s);
  if (g.rc() != 0) return g.rc();
  if (s->drv) return VERR_EXISTS;
  if (!valid_common(*drv)) return VERR_INVAL;
  const bool record = drv->record || drv->get_key;
  if (record && (drv->block || !valid_record(*drv))) return VERR_INVAL;
  s->record = record;
  s->sealed = drv->get_key != nullptr;
  s->erase_size = drv->erase_block_size;
  if (!record) {
    s->capacity = s->size = drv->device_size;
  } else {
    s->blocks = static_cast<uint32_t>(drv->device_size / s->erase_size);
    s->logical = static_cast<uint32_t>(drv->store_size / s->erase_size);
    s->data_size = s->erase_size / kRecordUnit * VFLASH_DATA_PER_4K;
    s->capacity = uint64_t{s->logical} * s->data_size;
    if (!allocate(s)) {
      release_tables(s);
      return VERR_NOMEM;
    }
  }
  s->drv = drv;
  drv->record = record ? 1 : 0;
  // Cleared before the scan, so that read failures met by the scan stay
  // visible to the mounter.
  drv->error_flags = 0;
  if (record) vflash_scan(s);
  if (record && !vflash_seal_matches(s)) {
    // Refused before anything is written: a store without the right key
    // would read sealed bytes as data and write over the records.
    s->drv = nullptr;
    release_tables(s);
    return VERR_ACCESS;
  }
  if (s->sealed) vflash_random_seed(s);
  return 0;
}
