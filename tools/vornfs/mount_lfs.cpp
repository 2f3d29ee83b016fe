// Kind "lfs": a littlefs volume on a raw flash file, either a flash mount
// already made (::/PATH) or a host image that gets a flash mount of its own
// underneath.
#include "fs/vufs.h"
#include "storage/fsflash.h"
#include "storage/fslfs.h"
#include "storage/volume_probe.h"
#include "tools/vornfs/flash_image.h"

namespace {

constexpr verr_t kNoVolume = -184;  // littlefs found no valid volume

}  // namespace

verr_t mount_lfs(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  vhandle flash = nullptr;
  if (verr_t rc = open_raw_flash(ctx, text, {}, &flash, &out->read_only, why); rc != 0) return rc;
  auto* arg = ctx.keep<fslfs_arg>();
  arg->flash = flash;
  arg->format = (text.opt.given & MOUNT_OPT_REFORMAT) ? FSLFS_FORMAT_OVER
                : (text.opt.given & MOUNT_OPT_FORMAT) ? FSLFS_FORMAT_BLANK
                                                      : FSLFS_FORMAT_NONE;
  if (arg->format != FSLFS_FORMAT_NONE && out->read_only) {
    *why = "a read-only image is never formatted";
    return VERR_ACCESS;
  }
  if (verr_t rc = ctx.mount_type("fslfs", text.path, arg, &out->mount); rc != 0) {
    // A format never goes over what looks like another volume unasked.
    volume_found found;
    const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(flash));
    if (rc == kNoVolume && arg->format == FSLFS_FORMAT_BLANK && drv)
      volume_probe_flash(flash, drv->device_size, &found);
    if (found.kind != volume_kind::none)
      *why = volume_describe(found) + " on " + text.source + ", no littlefs volume (reformat formats over it)";
    else if (rc == kNoVolume && !arg->format)
      *why = "no littlefs volume on " + text.source + " (add format to make one)";
    else
      *why = "cannot mount littlefs on " + text.source;
    return rc;
  }
  return 0;
}
