// The image, key and fsflash steps of a flash-backed mount.
#include "tools/vornfs/flash_image.h"

#include <algorithm>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "platform/pal_hostfs.h"
#include "storage/flash_crypto.h"
#include "storage/flash_file.h"
#include "storage/fsflash.h"
#include "tools/vornfs/lfs_probe.h"
#include "tools/vornfs/places.h"

namespace {

// A key file longer than this is refused as a whole.
constexpr uint32_t kKeyFileMax = 256;  // a hex key with some whitespace

// Overwrites n bytes in a way the compiler keeps.
void wipe(void* p, size_t n) {
  volatile auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the key file and imports the key. 0 with its identifier, or a code.
verr_t import_key(const std::string& path, uint32_t* id, std::string* why) {
  // The key file is read through the host's POSIX file operations.
  const vhost_ops& host = *vhost_posix_ops();
  vhost_stream* s = nullptr;
  if (verr_t rc = host.open(nullptr, path.c_str(), "rb", &s); rc != 0) {
    *why = "cannot read the key file " + path;
    return rc;
  }
  char text[kKeyFileMax + 1];
  uint32_t have = 0;
  verr_t rc = 0;
  // Reads until end of file or until the buffer, one byte larger than kKeyFileMax, is full. The
  // guard caps the rounds even if read keeps returning short lengths. A file of more than 256
  // bytes fills have to 257 and is refused as not a key.
  for (int guard = 0; guard <= static_cast<int>(kKeyFileMax) && rc == 0; ++guard) {
    uint32_t len = sizeof text - have;
    if (len == 0) break;
    rc = host.read(s, text + have, &len);
    if (len == 0) break;
    have += len;
  }
  host.close(s);
  uint8_t key[32];
  // The key is parsed only from a complete read of at most kKeyFileMax bytes; otherwise n stays 0.
  const uint32_t n = rc == 0 && have <= kKeyFileMax ? flash_key_parse(text, have, key) : 0;
  // The key text is wiped before any return, whatever the outcome.
  wipe(text, sizeof text);
  if (rc != 0) {
    *why = "cannot read the key file " + path;
    return rc;
  }
  if (n == 0) {
    *why = "the key file " + path + " must hold 32 or 64 hex digits";
    return VERR_INVAL;
  }
  // n is 16 or 32 bytes. The raw key is wiped right after the import, so only the identifier
  // outlives this function.
  rc = vflash_key_import(key, n, id);
  wipe(key, sizeof key);
  if (rc != 0) *why = "the key was refused";
  return rc;
}

// The image's size: the existing file's, or settings.size for a new one
// (*created set).
verr_t image_size(const flash_image_settings& settings, uint64_t* size, bool* created, std::string* why) {
  vufs_attr a{};
  const verr_t rc = vhost_posix_ops()->stat(nullptr, settings.image.c_str(), &a);
  // A missing image is not an error when size= asks for one to be created.
  if (rc == VERR_NOTFOUND) {
    if (settings.size == 0) {
      *why = "image " + settings.image + " does not exist (add size=BYTES to create it)";
      return VERR_NOTFOUND;
    }
    *size = settings.size;
    *created = true;
    return 0;
  }
  if (rc != 0) {
    *why = "cannot reach image " + settings.image;
    return rc;
  }
  if (!(a.flags & VUFS_ATTR_FILE)) {
    *why = settings.image + " is not a regular file";
    return VERR_INVAL;
  }
  // size= on an existing image must match it: size=1048576 against a 2097152-byte file is refused,
  // not resized.
  if (settings.size != 0 && a.size != settings.size) {
    *why = "image " + settings.image + " has " + std::to_string(a.size) + " bytes, not " +
           std::to_string(settings.size);
    return VERR_INVAL;
  }
  *size = a.size;
  return 0;
}

// Why the image could not be opened or made, in words.
std::string open_failure(const std::string& image, verr_t rc, uint64_t size, bool created) {
  // Maps the open code to a sentence. The size appears only in the message for a full host disk.
  switch (rc) {
    case VERR_BUSY: return "image " + image + " is in use by another process";
    case VERR_FULL:
      return "no space left on the host disk for image " + image + " of " + std::to_string(size) + " bytes";
    case VERR_ACCESS:
      return created ? "no permission to create image " + image : "no permission to open image " + image;
    default: return (created ? "cannot create image " : "cannot open image ") + image;
  }
}

// Three rules apply. The unit must divide the erase block: 4096 with 256 passes, 4096 with 384
// fails. The image must be a positive whole number of erase blocks. Record mode, which a key
// implies, needs blocks that are a multiple of 4096 and at least two of them.
verr_t check_geometry(const flash_image_settings& settings, uint64_t size, std::string* why) {
  if (settings.unit > settings.erase || settings.erase % settings.unit != 0) {
    *why = "the program unit must divide the erase block";
    return VERR_INVAL;
  }
  if (size == 0 || size % settings.erase != 0) {
    *why = "the image size " + std::to_string(size) + " is not a whole number of erase blocks of " +
           std::to_string(settings.erase);
    return VERR_INVAL;
  }
  if ((settings.record || !settings.key_file.empty()) && (settings.erase % 4096 != 0 || size / settings.erase < 2)) {
    *why = "record mode needs erase blocks of a multiple of 4096 bytes and at least two of them";
    return VERR_INVAL;
  }
  return 0;
}

}  // namespace

// Turns hex text into key bytes, ignoring spaces, tabs and line ends. Each pair of digits makes
// one byte, high nibble first. Exactly 32 or 64 digits return the byte count, 16 or 32. Any other
// count, any other character or a 65th digit returns 0.
uint32_t flash_key_parse(const char* text, uint32_t len, uint8_t (&out)[32]) {
  uint32_t digits = 0;
  for (uint32_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const int d = hex_digit(c);
    if (d < 0 || digits >= 64) return 0;
    if (digits % 2 == 0)
      out[digits / 2] = static_cast<uint8_t>(d << 4);
    else
      out[digits / 2] = static_cast<uint8_t>(out[digits / 2] | d);
    ++digits;
  }
  return digits == 32 || digits == 64 ? digits / 2 : 0;
}

// For erase and unit, base supplies defaults that only given options override. Size, record,
// key_file and read_only are always taken from the text, so an absent option clears them.
flash_image_settings flash_image_settings_of(const mount_text& text, flash_image_settings base) {
  flash_image_settings settings = std::move(base);
  settings.image = text.source;
  settings.erase_given = (text.opt.given & MOUNT_OPT_ERASE) != 0;
  if (settings.erase_given) settings.erase = text.opt.erase;
  if (text.opt.given & MOUNT_OPT_UNIT) settings.unit = text.opt.unit;
  settings.size = text.opt.size;
  settings.record = (text.opt.given & MOUNT_OPT_RECORD) != 0;
  settings.key_file = text.opt.key_file;
  settings.read_only = (text.opt.given & MOUNT_OPT_RO) != 0;
  return settings;
}

// Opens or creates the image, checks its geometry, imports the key, describes the file as a flash
// driver and mounts fsflash at path. Each resource gets its ctx.on_unmount step right after it
// exists.
verr_t mount_flash_image(mount_context& ctx, const flash_image_settings& settings, const std::string& path,
                         vhandle* handle, std::string* why, bool* read_only) {
  uint64_t size = 0;
  bool created = false;
  if (verr_t rc = image_size(settings, &size, &created, why); rc != 0) return rc;
  // ro never creates an image: a missing image with ro is an error even when size= is given.
  if (created && settings.read_only) {
    *why = "image " + settings.image + " does not exist, and ro makes none";
    return VERR_NOTFOUND;
  }
  flash_image_settings found = settings;
  // The littlefs block size is probed only for an existing image with no erase=, record or key, so
  // explicit settings and record images keep their own geometry.
  if (!created && !settings.erase_given && !settings.record && settings.key_file.empty()) {
    if (const uint32_t block = lfs_probe_block_size(settings.image, size); block != 0) {
      found.erase = block;
      // The unit is reset to the whole block when it no longer divides it: a probed 512 with
      // unit=1024 gives a unit of 512.
      if (found.erase % found.unit != 0 || found.unit > found.erase) found.unit = block;
    }
  }
  if (verr_t rc = check_geometry(found, size, why); rc != 0) return rc;

  vflash_file_options opt;
  opt.size = size;
  opt.erase_block = found.erase;
  opt.sparse = settings.sparse;
  opt.read_only = settings.read_only;
  // The fallback lets an image that may not be written open read-only. *read_only then reports
  // what was actually opened.
  opt.read_only_fallback = true;
  // Block mode applies to raw flash only; record and key images never use it.
  opt.block = settings.block && !settings.record && settings.key_file.empty();
  vflash_file* file = nullptr;
  if (verr_t rc = vflash_file_open_with(settings.image.c_str(), opt, &file); rc != 0) {
    *why = open_failure(settings.image, rc, size, created);
    return rc;
  }
  if (read_only) *read_only = vflash_file_read_only(file);
  if (created) {
    // A run whose mounts failed leaves no new image behind (runs after the
    // close below).
    ctx.on_unmount("remove image " + settings.image, [&ctx, image = settings.image] {
      return ctx.failed() ? vhost_posix_ops()->remove(nullptr, image.c_str()) : verr_t{0};
    });
  }
  // Syncs, then closes. The sync's code is the step's result, and the file is closed even when the
  // sync fails.
  ctx.on_unmount("close image " + settings.image, [file] {
    const verr_t rc = vflash_file_sync(file);
    vflash_file_close(file);
    return rc;
  });

  uint32_t key = 0;
  if (!settings.key_file.empty()) {
    if (verr_t rc = import_key(settings.key_file, &key, why); rc != 0) return rc;
    ctx.on_unmount("destroy key", [key] { return vflash_key_destroy(key); });
  }

  // The driver comes from ctx rather than the stack, because the mount and the unmount step keep
  // using it after this returns.
  auto* drv = ctx.keep<vflash_driver>();
  vflash_file_describe(file, found.unit, key, drv);
  // A key alone turns record mode on too. One eighth of the blocks, at least one, are spares
  // outside the store: 256 blocks of 4096 give 32 spares and a 224-block store, and two blocks
  // give one spare and a one-block store.
  if (settings.record || key != 0) {
    const uint64_t blocks = size / found.erase;
    const uint64_t spares = std::max<uint64_t>(1, blocks / 8);
    drv->record = 1;
    drv->store_size = (blocks - spares) * found.erase;
  }

  vhandle mount = nullptr;
  // VERR_ACCESS from the mount means a sealed image. Without a key file the message asks for one;
  // with one, the key does not match.
  if (verr_t rc = ctx.mount_type("fsflash", path, drv, &mount); rc != 0) {
    if (rc == VERR_ACCESS && settings.key_file.empty())
      *why = "sealed image: give key=";
    else if (rc == VERR_ACCESS)
      *why = "the key in " + settings.key_file + " does not authenticate image " + settings.image;
    else
      *why = "the flash mount refused image " + settings.image;
    return rc;
  }
  vhandle h = nullptr;
  if (verr_t rc = vufs_mount_handle(mount, &h); rc != 0) return rc;
  // A write refused by a read-only image was reported by the command that
  // tried it and changed nothing: only read failures count there.
  const uint8_t lost = vflash_file_read_only(file) ? VFLASH_ERR_READ : 0xFF;
  // The last step writes zero bytes with no buffer through the mount's handle, then turns counted
  // driver error bits into VERR_IO. With a read-only file only read errors count; with a writable
  // one, any bit does.
  ctx.on_unmount("unmount " + path, [h, drv, lost] {
    uint32_t len = 0;
    verr_t rc = vufs_write(h, nullptr, &len, nullptr, nullptr) ? 0 : verr_last_failure();
    if (rc == 0 && (drv->error_flags & lost) != 0) rc = VERR_IO;
    vufs_close(h);
    return rc;
  });
  *handle = h;
  return 0;
}

// Gives a file-system mount its raw flash. That is either an existing ::/PATH file of another
// mount, opened read-write, or a host image mounted as fsflash at a hidden path.
verr_t open_raw_flash(mount_context& ctx, const mount_text& text, const flash_image_settings& base, vhandle* flash,
                      bool* read_only, std::string* why) {
  if (text.source.starts_with("::")) {
    // A flash taken from another mount already has its geometry and access, so these options are
    // refused rather than ignored.
    if (text.opt.given & (MOUNT_OPT_ERASE | MOUNT_OPT_UNIT | MOUNT_OPT_SIZE | MOUNT_OPT_RO)) {
      *why = "erase, unit, size and ro come from the flash mount " + text.source;
      return VERR_INVAL;
    }
    *read_only = place_read_only(text.source.substr(2));
    if (verr_t rc = ctx.open(text.source.substr(2), VUFS_READ | VUFS_WRITE, flash); rc != 0) {
      *why = "cannot open the flash " + text.source;
      return rc;
    }
    return 0;
  }
  if (text.source.empty()) {
    *why = "the source of kind '" + text.kind + "' is a host image or a flash mount (::/PATH)";
    return VERR_INVAL;
  }
  // The kind table lets no record or key option through to here: raw mode,
  // under a file system that writes every block before it reads it.
  flash_image_settings settings = flash_image_settings_of(text, base);
  // The image is sparse, as the comment above allows. Block mode is on only when erase= was not
  // given.
  settings.sparse = true;
  settings.block = !settings.erase_given;
  return mount_flash_image(ctx, settings, ctx.hidden_path(), flash, why, read_only);
}
