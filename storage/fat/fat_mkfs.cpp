// FAT engine: formatting (f_mkfs).
#include "storage/fat/fat_internal.h"

fat_result f_mkfs(const fat_disk*, const fat_mkfs_opt*, void*, size_t) { return FR_MKFS_ABORTED; }
