// The littlefs superblock probe (see lfs_probe.h).
#include "tools/vornfs/lfs_probe.h"

#include <cstring>

#include "platform/pal_blockfile.h"

namespace {

constexpr uint32_t kHead = 32;            // revision, name tag, magic, struct tag, version, size, count
constexpr uint32_t kMinBlock = 128;       // littlefs's least block size
constexpr uint32_t kMaxBlock = 1u << 24;  // beyond any erase block this tool makes
constexpr uint32_t kTypeSuperblock = 0x0ff;
constexpr uint32_t kTypeInlineStruct = 0x201;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint32_t type_of(uint32_t tag) { return (tag >> 20) & 0x7ff; }

// The block size a superblock head gives, or 0 when head is none or
// disagrees with an image of size bytes.
uint32_t block_size_in(const uint8_t* head, uint64_t size) {
  if (std::memcmp(head + 8, "littlefs", 8) != 0) return 0;
  // Tags are big-endian, each XORed with the one before (the first with all ones).
  const uint32_t name = be32(head + 4) ^ 0xffffffffu;
  const uint32_t info = be32(head + 16) ^ name;
  if (type_of(name) != kTypeSuperblock || type_of(info) != kTypeInlineStruct) return 0;
  const uint32_t block = le32(head + 24), count = le32(head + 28);
  if (block < kMinBlock || block > kMaxBlock || size % block != 0 || count < 2 || count > size / block) return 0;
  return block;
}

}  // namespace

uint32_t lfs_probe_block_size(const std::string& image, uint64_t image_size) {
  int fd = -1;
  if (pal_blockfile_open_as(image.c_str(), pal_blockfile_access::read_only, &fd) != 0) return 0;
  uint8_t head[kHead];
  uint32_t found = 0;
  if (image_size >= kHead && pal_blockfile_read(fd, 0, head, kHead) == 0) found = block_size_in(head, image_size);
  // Block 1 at each candidate size; a size that its own superblock names.
  for (uint64_t b = kMinBlock; found == 0 && b <= kMaxBlock && 2 * b <= image_size; b *= 2) {
    if (image_size % b == 0 && pal_blockfile_read(fd, b, head, kHead) == 0 && block_size_in(head, image_size) == b)
      found = static_cast<uint32_t>(b);
  }
  pal_blockfile_close(fd);
  return found;
}
