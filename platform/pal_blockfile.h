// A host file used as a block device image: positioned reads and writes,
// size, the sync that makes written bytes durable, the lock that keeps
// other processes off an image in use, and what image creation needs
// (sparse extension, the free space of the file system below).
//
// A handle is an open file descriptor (close-on-exec); positioned calls do
// not move any shared offset, so several threads may use one handle at
// once. Failures fold into the framework's codes: -27 no such file, -39
// no permission (or a write through a read-only handle), -22 no space left
// on the host's file system, -11 the lock is held elsewhere, -23 any other
// system failure, -24 a read that met the end of the file.
//
// Locks are open file description locks on the whole file: they belong to
// the handle, not to the process, so two handles conflict even inside one
// process, and they go away when the handle is closed (also when the
// process dies). They also conflict with the record locks other programs
// take on the same file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"

enum class pal_blockfile_access : uint8_t {
  read_write,  // open for reading and writing
  read_only,   // open for reading only
};

// Opens path for reading and writing; with create, makes it (empty) when
// missing. *created tells whether it was made. 0 with the handle in *out.
verr_t pal_blockfile_open(const char* path, bool create, int* out, bool* created);
// Opens an existing file with the given access. 0 with the handle in *out.
verr_t pal_blockfile_open_as(const char* path, pal_blockfile_access access, int* out);
void pal_blockfile_close(int f);
verr_t pal_blockfile_size(int f, uint64_t* size);
// Reads exactly len bytes at off (retrying short reads).
verr_t pal_blockfile_read(int f, uint64_t off, void* buf, size_t len);
// Writes exactly len bytes at off (retrying short writes).
verr_t pal_blockfile_write(int f, uint64_t off, const void* buf, size_t len);
// Returns once the file's data written so far is on stable storage.
verr_t pal_blockfile_sync(int f);
// Starts writing the len bytes at off (len 0: to the end) to storage
// without waiting for them, so that a later sync has less to wait for.
// Only a hint: nothing is reported, and a sync is still needed.
void pal_blockfile_start_writeback(int f, uint64_t off, uint64_t len);

// Takes the whole-file lock without waiting: exclusive (no other handle
// may hold any lock) or shared (others may hold shared ones). 0, or -11
// when a conflicting lock is held by another handle.
verr_t pal_blockfile_lock(int f, bool exclusive);
// Sets the file's length to size; bytes added read as zeros and take no
// space until written (where the host's file system can do that). 0 or a code.
verr_t pal_blockfile_extend(int f, uint64_t size);
// Bytes an unprivileged writer may still place on the file system that
// holds path (a file or directory). 0 or a code.
verr_t pal_blockfile_free_space(const char* path, uint64_t* bytes);
// Removes the file at path. 0 or a code.
verr_t pal_blockfile_remove(const char* path);
