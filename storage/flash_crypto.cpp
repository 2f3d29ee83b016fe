// PSA AEAD calls for flash records, serialised by one process-wide lock.
#include "storage/flash_crypto.h"

#include <psa/crypto.h>

#include <cstring>
#include <mutex>

#include "storage/flash_record.h"

namespace {

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
std::mutex& psa_lock() {
  static std::mutex m;
  return m;
}

// Called with the lock held.
bool psa_ready() {
  static bool ready = false;
  // A failed initialisation is retried on the next call, because ready stays false.
  if (!ready) ready = psa_crypto_init() == PSA_SUCCESS;
  return ready;
}

}  // namespace

verr_t vflash_key_import(const void* key, uint32_t len, uint32_t* id) {
  if (!key || !id || (len != 16 && len != 32)) return VERR_INVAL;
  std::lock_guard g(psa_lock());
  if (!psa_ready()) return VERR_IO;
  psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attr, PSA_KEY_TYPE_AES);
  // 16 or 32 bytes give 128- or 256-bit AES.
  psa_set_key_bits(&attr, len * 8);
  psa_set_key_usage_flags(&attr, PSA_KEY_USAGE_ENCRYPT | PSA_KEY_USAGE_DECRYPT);
  psa_set_key_algorithm(&attr, PSA_ALG_GCM);
  psa_key_id_t k = 0;
  const psa_status_t st = psa_import_key(&attr, static_cast<const uint8_t*>(key), len, &k);
  psa_reset_key_attributes(&attr);
  // Identifier 0 is rejected as well, so a successful import never yields 0.
  if (st != PSA_SUCCESS || k == 0) return VERR_IO;
  *id = k;
  return 0;
}

verr_t vflash_key_destroy(uint32_t id) {
  if (id == 0) return VERR_INVAL;
  std::lock_guard g(psa_lock());
  if (!psa_ready()) return VERR_IO;
  return psa_destroy_key(id) == PSA_SUCCESS ? 0 : VERR_IO;
}

verr_t vflash_gcm_seal(uint32_t key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* data, uint32_t len,
                       uint8_t* out) {
  std::lock_guard g(psa_lock());
  if (!psa_ready()) return VERR_IO;
  size_t n = 0;
  // The output buffer holds len + VFLASH_TAG bytes; a shorter result also fails.
  const psa_status_t st = psa_aead_encrypt(key, PSA_ALG_GCM, nonce, VFLASH_NONCE, aad, VFLASH_AAD, data, len, out,
                                           size_t{len} + VFLASH_TAG, &n);
  return st == PSA_SUCCESS && n == size_t{len} + VFLASH_TAG ? 0 : VERR_IO;
}

verr_t vflash_gcm_open(uint32_t key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* sealed, uint32_t len,
                       uint8_t* out) {
  // Input shorter than the tag is refused before the lock is taken.
  if (len < VFLASH_TAG) return VERR_IO;
  const uint32_t plain = len - VFLASH_TAG;
  std::lock_guard g(psa_lock());
  size_t n = 0;
  const psa_status_t st = psa_ready() ? psa_aead_decrypt(key, PSA_ALG_GCM, nonce, VFLASH_NONCE, aad, VFLASH_AAD,
                                                         sealed, len, out, plain, &n)
                                      : PSA_ERROR_BAD_STATE;
  if (st == PSA_SUCCESS && n == plain) return 0;
  // Any failure zeroes the plaintext buffer, including PSA being unavailable and a failed tag
  // check.
  std::memset(out, 0, plain);
  return VERR_IO;
}
