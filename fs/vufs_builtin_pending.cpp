// Placeholders for built-in entries whose modules are not in yet.
#include "fs/vufs_builtin.h"

verr_t fsstub_register() { return 0; }
verr_t fshost_register() { return 0; }
verr_t fsrtc_register() { return 0; }
verr_t fsrtc_create_device() { return 0; }
verr_t fsstub_create_random() { return 0; }
verr_t fsstub_create_console() { return 0; }
