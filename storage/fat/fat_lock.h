// FAT engine: the open-file table. Every open file holds an entry keyed by
// its volume and the place of its short directory entry: one writer alone,
// or any number of readers. A file open for writing cannot be opened again,
// a file open at all cannot be opened for writing, removed or renamed
// (FR_LOCKED), and when every entry is taken no further file opens
// (FR_TOO_MANY_OPEN_FILES).
//
// The table is process-wide, guarded by its own lock (volumes may run on
// different threads at once); the functions are called by the public calls
// with the volume lock held. A mount or unmount drops the volume's entries.
#pragma once
#include <cstdint>

#include "storage/fat/fat.h"

namespace fatint {

constexpr uint32_t kLockEntries = 64;

// Records an open of the file at (sect, off) of fs; exclusive for any open
// that may change it. FR_OK, FR_LOCKED or FR_TOO_MANY_OPEN_FILES.
fat_result lock_open(const fat_fs* fs, uint64_t sect, uint32_t off, bool exclusive);
// Drops one open of that file.
void lock_close(const fat_fs* fs, uint64_t sect, uint32_t off);
// Whether the file is open.
bool lock_busy(const fat_fs* fs, uint64_t sect, uint32_t off);
// Whether a new file could be opened now.
bool lock_room();
// Drops every entry of fs.
void lock_forget(const fat_fs* fs);

}  // namespace fatint
