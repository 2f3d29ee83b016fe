// Kind "fat": a FAT or exFAT volume on a raw flash file, either a flash mount already
// made (::/PATH) or a host image that gets a flash mount of its own
// underneath. The volume's sector size is the flash erase block, so on a
// host image erase= is the sector size the volume was written with: by
// default the one its boot record names, 512 for an image without one (as
// for a new one). fat12 and fat16 both let the format pick the small FAT,
// and the cluster count decides which of the two it is; fat32 and exfat ask
// for that type only. format formats a blank device only; reformat also one
// that holds what looks like another volume.
#include <algorithm>
#include <memory>
#include <new>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "platform/pal_hostfs.h"
#include "storage/fat/fat.h"
#include "storage/fsfat.h"
#include "storage/fsflash.h"
#include "storage/volume_probe.h"
#include "tools/vornfs/flash_image.h"

namespace {

constexpr verr_t kNoVolume = -113;  // the device holds no FAT volume
constexpr verr_t kNoFit = -114;     // the device does not fit the FAT type asked for
constexpr uint32_t kSector = 512;

// What the start of a host image holds (none when it cannot be read).
volume_found probe_image(const std::string& image) {
  const vhost_ops& host = *vhost_posix_ops();
  vhost_stream* s = nullptr;
  volume_found found;
  if (host.open(nullptr, image.c_str(), "rb", &s) != 0) return found;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[VOLUME_PROBE_BYTES]);
  size_t have = 0;
  // Bounded: every round reads at least one byte or ends.
  while (buf && have < VOLUME_PROBE_BYTES) {
    uint32_t len = static_cast<uint32_t>(VOLUME_PROBE_BYTES - have);
    if (host.read(s, buf.get() + have, &len) != 0 || len == 0) break;
    have += len;
  }
  host.close(s);
  if (buf) found = volume_probe(buf.get(), have);
  return found;
}

// Why the mount found no volume it could read on the flash, in words.
std::string no_volume_reason(vhandle flash, const mount_text& text, uint32_t sector, bool format) {
  const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(flash));
  volume_found found;
  if (drv) volume_probe_flash(flash, drv->device_size, &found);
  const bool fat = found.kind == volume_kind::fat || found.kind == volume_kind::exfat;
  if (fat && found.sector_size != sector) {
    const std::string fix = text.source.starts_with("::") ? "mount it on a flash with erase blocks of " +
                                                                std::to_string(found.sector_size) + " bytes"
                                                          : "mount with erase=" + std::to_string(found.sector_size);
    return volume_describe(found) + ": " + fix;
  }
  if (fat) return "damaged " + volume_describe(found) + " on " + text.source;
  if (found.kind != volume_kind::none)
    return volume_describe(found) + " on " + text.source + ", no FAT volume (reformat formats over it)";
  return format ? "cannot format " + text.source : "no FAT volume on " + text.source + " (add format to make one)";
}

}  // namespace

verr_t mount_fat(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  uint8_t types = 0;
  switch (text.opt.fat) {
    case fat_type::none: break;
    case fat_type::fat12:
    case fat_type::fat16: types = FM_FAT; break;
    case fat_type::fat32: types = FM_FAT32; break;
    case fat_type::exfat: types = FM_EXFAT; break;
  }
  flash_image_settings base;
  base.erase = kSector;
  base.unit = kSector;
  if (!text.source.starts_with("::") && !(text.opt.given & MOUNT_OPT_ERASE)) {
    // An existing volume's sectors, as its boot record states them.
    const volume_found found = probe_image(text.source);
    if ((found.kind == volume_kind::fat || found.kind == volume_kind::exfat) && found.sector_size > kSector) {
      base.erase = found.sector_size;
      if (!(text.opt.given & MOUNT_OPT_UNIT)) base.unit = found.sector_size;
    }
  }
  vhandle flash = nullptr;
  if (verr_t rc = open_raw_flash(ctx, text, base, &flash, &out->read_only, why); rc != 0) return rc;
  auto* arg = ctx.keep<fsfat_arg>();
  arg->flash = flash;
  arg->format = (text.opt.given & MOUNT_OPT_REFORMAT) ? FSFAT_FORMAT_OVER
                : (text.opt.given & MOUNT_OPT_FORMAT) ? FSFAT_FORMAT_BLANK
                                                      : FSFAT_FORMAT_NONE;
  if (arg->format != FSFAT_FORMAT_NONE && out->read_only) {
    *why = "a read-only image is never formatted";
    return VERR_ACCESS;
  }
  arg->fat_types = types;
  if (verr_t rc = ctx.mount_type("fsfat", text.path, arg, &out->mount); rc != 0) {
    const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(flash));
    const uint32_t sector = drv ? std::min<uint32_t>(drv->erase_block_size, FAT_MAX_SS) : kSector;
    if (rc == kNoVolume)
      *why = no_volume_reason(flash, text, sector, arg->format != FSFAT_FORMAT_NONE);
    else if (rc == kNoFit)
      *why = std::string("the flash is too small or too large for ") +
             (types ? mount_option_name(MOUNT_OPT_FATTYPE, text.opt) : "a FAT volume");
    else
      *why = "cannot mount FAT on " + text.source;
    return rc;
  }
  return 0;
}
