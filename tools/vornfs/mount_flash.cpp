// Kind "flash": a host image as one flash file (raw, or record mode with
// an optional key), addressed as a file at the mount path.
#include "tools/vornfs/flash_image.h"

verr_t mount_flash(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (text.source.empty() || text.source.starts_with("::")) {
    *why = "the source of a flash mount is a host image file";
    return VERR_INVAL;
  }
  vhandle handle = nullptr;
  if (verr_t rc = mount_flash_image(ctx, flash_image_settings_of(text), text.path, &handle, why, &out->read_only);
      rc != 0)
    return rc;
  out->mount = handle;
  return 0;
}
