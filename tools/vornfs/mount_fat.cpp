// Kind "fat": a FAT or exFAT volume on a raw flash file, either a flash mount already
// made (::/PATH) or a host image that gets a flash mount of its own
// underneath. The volume's sector size is the flash erase block, so on a
// host image erase= is the sector size the volume was written with (512 by
// default, as for a new one). fat12 and fat16 both let the format pick the
// small FAT, and the cluster count decides which of the two it is; fat32
// and exfat ask for that type only.
#include "storage/fat/fat.h"
#include "storage/fsfat.h"
#include "tools/vornfs/flash_image.h"

namespace {

constexpr verr_t kNoVolume = -113;  // the device holds no FAT volume
constexpr verr_t kNoFit = -114;     // the device does not fit the FAT type asked for
constexpr uint32_t kSector = 512;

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
  vhandle flash = nullptr;
  if (verr_t rc = open_raw_flash(ctx, text, base, &flash, &out->read_only, why); rc != 0) return rc;
  auto* arg = ctx.keep<fsfat_arg>();
  arg->flash = flash;
  arg->format = (text.opt.given & MOUNT_OPT_FORMAT) ? 1 : 0;
  if (arg->format && out->read_only) {
    *why = "a read-only image is never formatted";
    return VERR_ACCESS;
  }
  arg->fat_types = types;
  if (verr_t rc = ctx.mount_type("fsfat", text.path, arg, &out->mount); rc != 0) {
    if (rc == kNoVolume && !arg->format)
      *why = "no FAT volume on " + text.source + " (add format to make one)";
    else if (rc == kNoFit)
      *why = std::string("the flash is too small or too large for ") +
             (types ? mount_option_name(MOUNT_OPT_FATTYPE, text.opt) : "a FAT volume");
    else
      *why = "cannot mount FAT on " + text.source;
    return rc;
  }
  return 0;
}
