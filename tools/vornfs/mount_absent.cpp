// Kinds whose file system is not part of this build yet.
#include "tools/vornfs/mounts.h"

verr_t mount_absent(const mount_text& text, mount_context&, vornfs_mounted*, std::string* why) {
  *why = "kind '" + text.kind + "' not available in this build";
  return VERR_NOTSUP;
}
