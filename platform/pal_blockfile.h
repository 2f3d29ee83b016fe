// A host file used as a block device image: positioned reads and writes,
// size, and the sync that makes written bytes durable.
//
// A handle is an open file descriptor (close-on-exec); positioned calls do
// not move any shared offset, so several threads may use one handle at
// once. Failures fold into the framework's codes: -27 no such file, -23
// any other system failure, -24 a read that met the end of the file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"

// Opens path for reading and writing; with create, makes it (empty) when
// missing. *created tells whether it was made. 0 with the handle in *out.
verr_t pal_blockfile_open(const char* path, bool create, int* out, bool* created);
void pal_blockfile_close(int f);
verr_t pal_blockfile_size(int f, uint64_t* size);
// Reads exactly len bytes at off (retrying short reads).
verr_t pal_blockfile_read(int f, uint64_t off, void* buf, size_t len);
// Writes exactly len bytes at off (retrying short writes).
verr_t pal_blockfile_write(int f, uint64_t off, const void* buf, size_t len);
// Returns once the file's data written so far is on stable storage.
verr_t pal_blockfile_sync(int f);
