// Placeholders for built-in entries whose modules are not in yet.
#include "fs/vufs_builtin.h"

