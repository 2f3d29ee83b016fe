// The volume check of an "fsfat" mount (contract in storage/fsfat.h): the
// engine's check under the instance lock, so no slot of the mount runs
// meanwhile, and a repair only while no file of the volume is open.
#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_internal.h"
#include "storage/fat/fat_check.h"
#include "storage/fsfat_internal.h"

verr_t fsfat_check(vhandle mount, bool repair, fat_check_report* report) {
  if (!mount || !report) return VERR_INVAL;
  const char* type = vufs_type_name(vufs_mount_type(mount));
  if (!type || !vufs_name_equal(type, "fsfat")) return VERR_INVAL;
  auto* in = static_cast<fsfat_instance*>(vufs_mount_instance(mount));
  if (!in) return VERR_INVAL;
  vmutex_hold hold(in->lock);
  if (!in->mounted) return VERR_INVAL;
  // An open file's clusters may not be in its entry yet: they would look lost.
  if (repair && !vlist_empty(&in->files)) return VERR_BUSY;
  return fsfat_code(f_check(&in->fs, repair, report));
}
