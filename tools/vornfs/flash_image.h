// A flash device kept in a host image file, mounted as "fsflash" for the
// kinds that stand on one (flash itself, and lfs on a host image).
//
// The image is opened as it is, or created at the given size when it does
// not exist (never without a size): a flash image filled with 0xFF, as an
// erased device reads, once the host's disk has room for it; the image
// under a file system (littlefs, FAT) sparse, taking space only as the
// volume is written. A creation that fails leaves nothing behind.
//
// The image is locked while mounted: exclusively when it is written, shared
// with ro (or when the file may not be written, which then makes the mount
// read only); another run on the same image fails at once with
// "image ... is in use by another process". Record mode keeps one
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
  bool erase_given = false;  // erase= was written (else a littlefs volume in the image may choose it)
  uint32_t unit = 256;    // program unit
  uint64_t size = 0;      // create at this size when missing (0: must exist)
  bool record = false;    // record mode
  std::string key_file;   // host path of the key (record mode, encrypted), or empty
  bool sparse = false;    // a new image under a file system: sparse instead of 0xFF
  bool read_only = false; // ro: never written
  bool block = false;     // a block device: writes replace in place, nothing is erased (raw mode only)
};

// Without erase=, an existing raw image that holds a littlefs volume gets
// the volume's block size as its erase block (lfs_probe.h), so that the
// volume mounts as it was made, directly or on a flash mount.
//
// The image settings a mount text asks for: its source as the image, its
// erase, unit and size options over the kind's defaults in base, record mode
// and key file.
flash_image_settings flash_image_settings_of(const mount_text& text, flash_image_settings base = {});

// Mounts the image at path and opens a handle on it. 0 with the handle in
// *handle (and in *read_only, when given, whether the image is open for
// reading only), or a code with a reason in *why.
verr_t mount_flash_image(mount_context& ctx, const flash_image_settings& settings, const std::string& path,
                         vhandle* handle, std::string* why, bool* read_only = nullptr);

// The raw flash file a file system kind stands on: an open file of the flash
// mount the source names (::/PATH; erase, unit and size are that mount's
// and may not be given), or a flash mount of its own on the host image the
// source names, with the kind's defaults in base. A host image is a block
// device there (flash_file.h), as a disk or card image is, unless erase=
// asks for the flash behaviour of that erase block size. 0 with the open flash
// file in *flash and in *read_only whether it may only be read, or a code
// with a reason in *why.
verr_t open_raw_flash(mount_context& ctx, const mount_text& text, const flash_image_settings& base, vhandle* flash,
                      bool* read_only, std::string* why);

// Parses hex text (whitespace ignored) of 32 or 64 digits into out (16 or
// 32 bytes). The number of bytes, or 0 for any other text.
uint32_t flash_key_parse(const char* text, uint32_t len, uint8_t (&out)[32]);
