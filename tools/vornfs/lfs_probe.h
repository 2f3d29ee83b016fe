// Finds the geometry of a littlefs volume in a host image, so that a volume
// mounts without the erase= it was made with.
//
// The superblock entry opens both blocks of the superblock pair (blocks 0
// and 1): the revision count, the name tag with the magic "littlefs" at
// offset 8, then the inline-struct tag with the version, the block size and
// the block count. Block 0 is read first; when it holds no superblock (a
// power cut while it was being rewritten), block 1 is looked for at every
// block size that divides the image.
//
// Reads the image only (a read-only handle, no lock); any thread.
#pragma once
#include <cstdint>
#include <string>

// The block size of the littlefs volume in the image of image_size bytes,
// or 0 when none is found there (or the image cannot be read).
uint32_t lfs_probe_block_size(const std::string& image, uint64_t image_size);
