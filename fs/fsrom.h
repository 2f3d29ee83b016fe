// The ROM file system "fsrom": a read-only file tree stored in a vromfs image
// (fs/vromfs_format.h) that is reached through another open file (a RAM
// file, a host file, a flash file).
//
// Paths are looked up from the root entry (which must be named "vromfs");
// each component is found among its directory's children by bisection with
// letters A..Z folded. A link entry met as the result of a lookup is
// followed (its target is looked up from the root again), at most 7 times;
// an 8th link is itself the result. A path through a link (a link followed
// by '/') gives -27.
// - open: any of VUFS_WRITE, VUFS_CREATE, VUFS_EXCL gives -39. A directory
//   opens as its listing (whole names, up to 255 bytes, in array order; the listing
//   file carries 0xa000000 for the mount root, 0x2000000 otherwise); a file
//   opens as a ROM file: reads from the handle's position, at most up to the
//   file's end; seeks are clamped to the size (-1 moves to the end).
// - stat: the entry's flags, times and size.
//
// The image is outside input: every loop over it is bounded (bisection by
// the child count, links by the pass limit, names and targets by 255 bytes),
// and every offset + size is checked against 64-bit overflow. An entry that
// cannot be read whole, a directory whose size is not a multiple of 48, a
// child array that leads back to a directory on the path, a root with
// another name: -27. File content past the image end reads short.
//
// Ownership: the mount argument's image file is retained by the mount and
// released when the mount goes; image reads (a seek and a read on it) are
// serialised by a lock of the image handle's own, shared by every mount on
// that handle, so any number of mounts on one image handle and readers on
// any threads see the right bytes. Nothing else should move the image
// handle's position while it is mounted. Open ROM files hold the instance;
// unmount makes them fail with -5.
#pragma once
#include "core/verr.h"
#include "core/vobj.h"

// The mount argument of "fsrom".
struct fsrom_arg {
  vhandle image;  // an open file that allows vufs_seek and vufs_read
};

// Registers "fsrom" (built-in table entry; not mounted).
verr_t fsrom_register();

// Mounts "fsrom" at path on the open image file (retained by the mount). On
// success *out_mount receives the mount with one reference owned by the
// caller (releasing it unmounts). -57 (missing argument), -27 when "fsrom"
// is not registered, or the mount's code.
verr_t fsrom_mount(const char* path, vhandle image, vhandle* out_mount);
