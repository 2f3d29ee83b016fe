// Kind "flash": a host image as one flash file (raw, or record mode with
// an optional key), addressed as a file at the mount path.
#include "tools/vornfs/flash_image.h"

verr_t mount_flash(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (text.source.empty() || text.source.starts_with("::")) {
    *why = "the source of a flash mount is a host image file";
    return VERR_INVAL;
  }
  flash_image_spec spec;
  spec.image = text.source;
  if (text.opt.given & MOUNT_OPT_ERASE) spec.erase = text.opt.erase;
  if (text.opt.given & MOUNT_OPT_UNIT) spec.unit = text.opt.unit;
  spec.size = text.opt.size;
  spec.record = (text.opt.given & MOUNT_OPT_RECORD) != 0;
  spec.key_file = text.opt.key_file;
  vhandle handle = nullptr;
  if (verr_t rc = mount_flash_image(ctx, spec, text.path, &handle, why); rc != 0) return rc;
  out->mount = handle;
  return 0;
}
