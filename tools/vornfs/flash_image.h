// A flash device kept in a host image file, mounted as "fsflash" for the
// kinds that stand on one (flash itself, and lfs on a host image).
//
// The image is opened as it is, or created at the given size filled with
// 0xFF when it does not exist (never without a size). Record mode keeps one
// erase block in eight (at least one) as spares for wear levelling, so the
// logical capacity is a function of the image size alone and stays the same
// across runs. A key file holds the AES key as 32 or 64 hex digits; the key
// is imported into the crypto store and wiped from memory at once, and it is
// never printed.
//
// Every step is recorded in the mount_context: at unmount the handle is
// flushed (the store's cache block written back) and its sticky device
// error flags checked (any flag: -24), the mount released, the key
// destroyed, and the image synced and closed; an image created by a run
// whose mounts failed is removed again.
#pragma once
#include <cstdint>
#include <string>

#include "core/verr.h"
#include "core/vobj.h"
#include "tools/vornfs/mounts.h"

struct flash_image_settings {
  std::string image;      // host path of the image
  uint32_t erase = 4096;  // erase block size
  uint32_t unit = 256;    // program unit
  uint64_t size = 0;      // create at this size when missing (0: must exist)
  bool record = false;    // record mode
  std::string key_file;   // host path of the key (record mode, encrypted), or empty
};

// The image settings a mount text asks for: its source as the image, its
// erase, unit and size options over the defaults, record mode and key file.
flash_image_settings flash_image_settings_of(const mount_text& text);

// Mounts the image at path and opens a handle on it. 0 with the handle in
// *handle, or a code with a reason in *why.
verr_t mount_flash_image(mount_context& ctx, const flash_image_settings& settings, const std::string& path,
                         vhandle* handle, std::string* why);

// Parses hex text (whitespace ignored) of 32 or 64 digits into out (16 or
// 32 bytes). The number of bytes, or 0 for any other text.
uint32_t flash_key_parse(const char* text, uint32_t len, uint8_t (&out)[32]);
