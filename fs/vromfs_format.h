// The vromfs image format: the one description shared by the reader (the ROM
// file system) and the writer (wiredial-mkrom).
//
// An image is little-endian; every offset counts bytes from its start. Each
// object is described by a 48-byte entry:
//   0  8  name offset (the name is not terminated)
//   8  8  data offset: a file's content, a directory's array of child
//         entries, or a link's target path
//   16 4  name length
//   20 4  reserved (0)
//   24 4  flags: VUFS_ATTR_DIR for a directory, VUFS_ATTR_LINK for a link,
//         VUFS_ATTR_FILE for a file (other bits are reported as they are)
//   28 4  creation time, 32 modification time, 36 access time (seconds)
//   40 8  size: a file's length, a directory's array length (48 per child),
//         a link's target length
// The entry at offset 0 is the root directory, named "vromfs" (any letter
// case). A directory's children are consecutive entries at its data offset,
// sorted by name compared byte by byte with A..Z folded to a..z (signed
// bytes, a prefix first: vufs_name_compare). A link's target is a path from
// the root of the same image.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "fs/vufs_types.h"

constexpr uint32_t VROMFS_ENTRY_SIZE = 48;
constexpr uint32_t VROMFS_NAME_MAX = 255;       // bytes of a name that are read
constexpr uint32_t VROMFS_TARGET_MAX = 255;     // bytes of a link target that are read
constexpr int VROMFS_MAX_PASSES = 8;            // lookups: at most 7 links followed
#define VROMFS_ROOT_NAME "vromfs"

struct vromfs_entry {
  uint64_t name_off = 0;
  uint64_t data_off = 0;
  uint32_t name_len = 0;
  uint32_t reserved = 0;
  uint32_t flags = 0;
  uint32_t ctime = 0;
  uint32_t mtime = 0;
  uint32_t atime = 0;
  uint64_t size = 0;

  bool is_dir() const { return flags & VUFS_ATTR_DIR; }
  bool is_link() const { return flags & VUFS_ATTR_LINK; }
};

namespace vromfs {

inline uint64_t get_le(const uint8_t* p, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v = 0;
    std::memcpy(&v, p, static_cast<size_t>(n));
    return v;
  }
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

inline vromfs_entry decode(const uint8_t (&raw)[VROMFS_ENTRY_SIZE]) {
  vromfs_entry e;
  e.name_off = get_le(raw + 0, 8);
  e.data_off = get_le(raw + 8, 8);
  e.name_len = static_cast<uint32_t>(get_le(raw + 16, 4));
  e.reserved = static_cast<uint32_t>(get_le(raw + 20, 4));
  e.flags = static_cast<uint32_t>(get_le(raw + 24, 4));
  e.ctime = static_cast<uint32_t>(get_le(raw + 28, 4));
  e.mtime = static_cast<uint32_t>(get_le(raw + 32, 4));
  e.atime = static_cast<uint32_t>(get_le(raw + 36, 4));
  e.size = get_le(raw + 40, 8);
  return e;
}

inline void encode(const vromfs_entry& e, uint8_t (&raw)[VROMFS_ENTRY_SIZE]) {
  put_le(raw + 0, e.name_off, 8);
  put_le(raw + 8, e.data_off, 8);
  put_le(raw + 16, e.name_len, 4);
  put_le(raw + 20, e.reserved, 4);
  put_le(raw + 24, e.flags, 4);
  put_le(raw + 28, e.ctime, 4);
  put_le(raw + 32, e.mtime, 4);
  put_le(raw + 36, e.atime, 4);
  put_le(raw + 40, e.size, 8);
}

// off + len into *end; false when it overflows 64 bits.
inline bool span_end(uint64_t off, uint64_t len, uint64_t* end) {
  *end = off + len;
  return *end >= off;
}

// A directory whose child array can be walked: a whole number of entries
// that ends inside 64 bits.
inline bool dir_ok(const vromfs_entry& e) {
  uint64_t end;
  return e.is_dir() && e.size % VROMFS_ENTRY_SIZE == 0 && span_end(e.data_off, e.size, &end);
}

}  // namespace vromfs
