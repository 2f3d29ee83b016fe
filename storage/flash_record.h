// The flash record: the on-device form of one logical block in record mode,
// at the start of its physical erase block. Little-endian:
//
//   0  u32  magic 0xA5A54B4B
//   4  u32  logical block index
//   8  u32  stored length (bytes after the header)
//  12  u32  sequence number (1 for a block's first version, +1 per rewrite)
//  16  u32  CRC-32 of the stored bytes
//  20  12   zero
//  32  ...  the stored bytes: the data, or with encryption a 12-byte nonce,
//           the AES-GCM ciphertext of the data and the 16-byte tag
//
// The layout is shared with every other writer and reader of these devices,
// so it is fixed to the bit: the checksum covers the stored bytes only.
// The header fields are held to their bounds (magic, index, length, zeros)
// but not checksummed. Sealed records authenticate 24 bytes of additional
// data: the record's device address (u64), then magic, index, sequence
// number and stored length (u32 each).
//
// This file has the one writer (encode) and the one reader (decode, check)
// of the header. Pure functions.
#pragma once
#include <cstdint>

constexpr uint32_t VFLASH_MAGIC = 0xA5A54B4Bu;
constexpr uint32_t VFLASH_HEADER = 32;
constexpr uint32_t VFLASH_NONCE = 12;
constexpr uint32_t VFLASH_TAG = 16;
constexpr uint32_t VFLASH_SEAL = VFLASH_NONCE + VFLASH_TAG;  // stored bytes beyond the data when sealed
constexpr uint32_t VFLASH_AAD = 24;

struct vflash_header {
  uint32_t index;
  uint32_t stored;  // stored length
  uint32_t seq;
};

// Writes the header of a record whose stored bytes follow it in rec
// (rec[VFLASH_HEADER .. + h.stored) must already hold them).
void vflash_header_encode(uint8_t* rec, const vflash_header& h);
// Reads the header fields and checks what can be checked without the stored
// bytes: the magic, the zero bytes, index < logical and min <= stored <=
// max. False for anything else.
bool vflash_header_decode(const uint8_t* rec, uint32_t logical, uint32_t min, uint32_t max, vflash_header* out);
// True when the checksum in the header matches the stored bytes that follow
// it in rec.
bool vflash_record_check(const uint8_t* rec, const vflash_header& h);
// The additional authenticated data of a sealed record at device address.
void vflash_record_aad(uint8_t* out, uint64_t address, const vflash_header& h);
