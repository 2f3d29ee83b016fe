// Host files on POSIX: the host-operations record of the host file system
// (fs/fshost.h) built on C streams (fopen, fread, fwrite, fseeko, fflush,
// fclose), ftruncate, stat, remove, rename, mkdir, rmdir, opendir/readdir.
//
// Failures fold into the framework's codes: a missing entry -27, a directory
// that is not empty -33, anything else -23. Streams are binary, opened
// close-on-exec, and may be used from several threads (each stream has its
// own lock). A stream opened for update may switch between reading and
// writing freely; the record re-positions the stream between the two as C
// streams require. Listings report regular files as 0x1000000 and
// directories as 0x2000000, with the full 64-bit size.
#pragma once

struct vhost_ops;

// The process-wide record (static; never freed).
const vhost_ops* vhost_posix_ops();
