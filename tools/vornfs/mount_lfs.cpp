// Kind "lfs": a littlefs volume on a raw flash file, either a flash mount
// already made (::/PATH) or a host image that gets a flash mount of its own
// underneath.
#include "fs/vufs.h"
#include "storage/fslfs.h"
#include "tools/vornfs/flash_image.h"

namespace {

constexpr verr_t kNoVolume = -184;  // littlefs found no valid volume

}  // namespace

verr_t mount_lfs(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  vhandle flash = nullptr;
  if (text.source.starts_with("::")) {
    if (text.opt.given & (MOUNT_OPT_ERASE | MOUNT_OPT_UNIT | MOUNT_OPT_SIZE)) {
      *why = "erase, unit and size come from the flash mount " + text.source;
      return VERR_INVAL;
    }
    if (verr_t rc = ctx.open(text.source.substr(2), VUFS_READ | VUFS_WRITE, &flash); rc != 0) {
      *why = "cannot open the flash " + text.source;
      return rc;
    }
  } else {
    if (text.source.empty()) {
      *why = "the source of an lfs mount is a host image or a flash mount (::/PATH)";
      return VERR_INVAL;
    }
    // The kind table lets no record or key option through to here: raw mode.
    if (verr_t rc = mount_flash_image(ctx, flash_image_settings_of(text), ctx.hidden_path(), &flash, why); rc != 0)
      return rc;
  }
  auto* arg = ctx.keep<fslfs_arg>();
  arg->flash = flash;
  arg->format = (text.opt.given & MOUNT_OPT_FORMAT) ? 1 : 0;
  if (verr_t rc = ctx.mount_type("fslfs", text.path, arg, &out->mount); rc != 0) {
    if (rc == kNoVolume && !arg->format)
      *why = "no littlefs volume on " + text.source + " (add format to make one)";
    else
      *why = "cannot mount littlefs on " + text.source;
    return rc;
  }
  return 0;
}
