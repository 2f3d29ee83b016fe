// The littlefs superblock probe (see lfs_probe.h).
#include "tools/vornfs/lfs_probe.h"

#include "platform/pal_blockfile.h"
#include "storage/volume_probe.h"

namespace {

constexpr uint32_t kMinBlock = 128;       // littlefs's least block size
constexpr uint32_t kMaxBlock = 1u << 24;  // beyond any erase block this tool makes

// The block size a superblock head gives, or 0 when head is none or
// disagrees with an image of size bytes.
uint32_t block_size_in(const uint8_t* head, uint64_t size) {
  uint32_t block = 0, count = 0;
  return volume_lfs_head(head, size, &block, &count) ? block : 0;
}

}  // namespace

uint32_t lfs_probe_block_size(const std::string& image, uint64_t image_size) {
  int fd = -1;
  if (pal_blockfile_open_as(image.c_str(), pal_blockfile_access::read_only, &fd) != 0) return 0;
  uint8_t head[VOLUME_LFS_HEAD];
  uint32_t found = 0;
  if (image_size >= VOLUME_LFS_HEAD && pal_blockfile_read(fd, 0, head, VOLUME_LFS_HEAD) == 0)
    found = block_size_in(head, image_size);
  // Block 1 at each candidate size; a size that its own superblock names.
  for (uint64_t b = kMinBlock; found == 0 && b <= kMaxBlock && 2 * b <= image_size; b *= 2) {
    if (image_size % b == 0 && pal_blockfile_read(fd, b, head, VOLUME_LFS_HEAD) == 0 &&
        block_size_in(head, image_size) == b)
      found = static_cast<uint32_t>(b);
  }
  pal_blockfile_close(fd);
  return found;
}
