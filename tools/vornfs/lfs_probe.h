// Finds the geometry of a littlefs volume in a host image, so that a volume
// mounts without the erase= it was made with.
//
// The superblock entry opens both blocks of the superblock pair (blocks 0
// and 1); its head is read by volume_lfs_head (storage/volume_probe.h).
// Block 0 is read first; when it holds no superblock (a power cut while it
// was being rewritten), block 1 is looked for at every block size that
// divides the image, also past the bytes volume_probe looks at.
//
// Reads the image only (a read-only handle, no lock); any thread.
#pragma once
#include <cstdint>
#include <string>

// The block size of the littlefs volume in the image of image_size bytes,
// or 0 when none is found there (or the image cannot be read).
uint32_t lfs_probe_block_size(const std::string& image, uint64_t image_size);
