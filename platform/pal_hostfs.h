// Host files on POSIX: the host-operations record of the host file system
// (fs/fshost.h) built on descriptors (openat2, pread, pwrite, ftruncate,
// statx, mkdirat, unlinkat, renameat, readdir).
//
// Path calls given a root resolve their path beneath it: no component, a
// symbolic link included, may lead outside (such a path fails with -23);
// links that stay inside work as usual. Only regular files open; other
// entries (FIFOs, devices, sockets, directories) give -40 without blocking.
// Reads and writes use the open file's own offset and go straight to the
// system, so a failed write fails at once (nothing is buffered, a flush has
// nothing to do). Files open close-on-exec and may be used from several
// threads (each has its own lock).
//
// Failures fold into the framework's codes: a missing entry -27, a directory
// that is not empty -33, anything else -23. Listings report regular files as
// 0x1000000 and directories as 0x2000000 (other entries, and links that lead
// outside the root or nowhere, carry 0), with the full 64-bit size; the
// creation time is the birth time where the file system records one, else
// the modification time.
#pragma once

struct vhost_ops;

// The process-wide record (static; never freed).
const vhost_ops* vhost_posix_ops();
