// AES-GCM for flash records through the PSA crypto API, and the key helper
// that mounters use to hand the store a key.
//
// PSA is initialised once, on first use. Every PSA call of the process that
// goes through here is serialised by one lock (the PSA key store is not
// safe for concurrent use), so stores on different threads may seal and open
// records at the same time. Keys are volatile: they live until destroyed or
// until the process ends.
#pragma once
#include <cstdint>

#include "core/verr.h"

// Imports a 128- or 256-bit AES key (16 or 32 bytes) for GCM encryption and
// decryption and stores its PSA identifier in *id (never 0). 0; -57 for
// another length or no output; -24 when PSA refuses.
verr_t vflash_key_import(const void* key, uint32_t len, uint32_t* id);
// Destroys a key made by vflash_key_import. 0, -57 for 0, -24 when PSA
// refuses (an unknown identifier).
verr_t vflash_key_destroy(uint32_t id);

// Seals len bytes of data: out receives the ciphertext followed by the
// 16-byte tag (len + 16 bytes). 0, or -24 when PSA fails or the output
// length is not exactly len + 16.
verr_t vflash_gcm_seal(uint32_t key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* data, uint32_t len,
                       uint8_t* out);
// Opens sealed (ciphertext and tag, len >= 16 bytes) into out (len - 16
// bytes). 0, or -24 when authentication fails (out is then zeroed).
verr_t vflash_gcm_open(uint32_t key, const uint8_t* nonce, const uint8_t* aad, const uint8_t* sealed, uint32_t len,
                       uint8_t* out);
