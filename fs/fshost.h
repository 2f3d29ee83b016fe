// The host file system "fshost": a subtree of the unified file system mapped
// onto a directory of the host's own file system.
//
// All host access goes through a host-operations record (vhost_ops) given in
// the mount argument, so the type holds no system calls of its own; the
// record for this platform is vhost_posix_ops(). A path below the mount point
// becomes the host path root + path ("%s%s", '/' separators kept); it must fit
// in FSHOST_PATH_MAX characters (-47) and may not contain a ".." component
// (-46); the record resolves it beneath the root, so neither a name nor a
// symbolic link inside the directory leads out of it.
// - Only regular files and directories open: other entries (FIFOs, devices,
//   sockets) give -40, and a directory opened with write access gives -39
//   (its listing is never handed out as a writable file).
//
// Ownership:
// - The mount argument (fshost_arg) is read only while mounting: the type
//   keeps its own copy of the root string and of the record pointer in the
//   mount's instance data and points the mount's argument at that copy, so
//   vufs_mount_arg() gives a record that lives as long as the mount. The copy
//   is freed when the mount goes (unmount, or a failed mount).
// - The vhost_ops record itself is not copied: it must outlive every mount
//   and every open file that uses it (the platform record is static).
// - An open host file is an object holding its stream and one reference on
//   its mount; the stream is closed when the last file on it goes away, and
//   the mount lives at least as long as its open files.
// - Directories open as listings: a new RAM file of records
//   "%s,%u,%llu,%u,%u,%u;" (name, flags, size, three times), positioned at 0.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"
#include "platform/pal_hostfs.h"

// Longest host path (root + path below the mount point), in characters.
constexpr uint32_t FSHOST_PATH_MAX = 255;

// An open host byte stream; its layout belongs to the record that made it.
struct vhost_stream;

// One entry of a host directory listing: the name and its attributes
// (VUFS_ATTR_FILE for a regular file, VUFS_ATTR_DIR for a directory, sizes in
// bytes, times in seconds since 1970 UTC). 0 goes on; any other code ends
// the enumeration, which then returns that code.
using vhost_list_fn = verr_t (*)(void* user, const char* name, const vufs_attr* attr);

// The host-operations record. Path calls take the host directory root and a
// path below it (root + rel is the host path); they resolve rel beneath
// root, so no component (a symbolic link included) leads outside it, and
// fail otherwise (-23). A null root takes rel as given: only for callers
// that name their own files. Entries marked optional may be empty; the type
// then answers -40 for the operation or skips the step, as noted.
struct vhost_ops {
  // Optional (open treats every entry as missing, stat/remove give -40):
  // attributes of a host path. 0, -27 when it does not exist, -23.
  verr_t (*stat)(const char* root, const char* rel, vufs_attr* out);
  // Optional (-40): positions the stream at *pos, or at the end for -1; *pos
  // becomes the new offset. 0 or -23.
  verr_t (*seek)(vhost_stream* s, int64_t* pos);
  // Optional (-40): unless *size is -1, seeks there first; cuts the file at
  // the current offset, which *size receives. 0 or -23.
  verr_t (*truncate)(vhost_stream* s, int64_t* size);
  // Optional (no parent creation): creates one directory (an empty rel: the
  // root itself). 0 also when it exists already, -27 when its parent is
  // missing, -23.
  verr_t (*mkdir)(const char* root, const char* rel);
  // Optional (directories cannot be removed, no parent clean-up): removes one
  // empty directory. 0, -27, -33 when not empty, -23.
  verr_t (*rmdir)(const char* root, const char* rel);
  // Optional (directories cannot be listed, -40): calls fn for every entry of
  // the directory except ".", ".." and ".vorn_dir_file_" (any letter case).
  // 0, -47 when the host path + "/*" would exceed FSHOST_PATH_MAX, -23, or
  // the code fn returned.
  verr_t (*list)(const char* root, const char* rel, vhost_list_fn fn, void* user);

  // Required: opens a regular file as a binary stream with a C stream mode
  // ("rb", "rb+", "wb", "wb+", "wbx", "wb+x"). 0 with the stream in *out,
  // -40 for an entry that is not a regular file (never blocking on it),
  // -23, -19.
  verr_t (*open)(const char* root, const char* rel, const char* mode, vhost_stream** out);
  // Required: reads up to *len bytes; *len receives the count (0 at the end).
  // 0, or -23 when the stream failed before reading anything.
  verr_t (*read)(vhost_stream* s, void* buf, uint32_t* len);
  // Required: writes *len bytes (*len > 0); *len receives the count written,
  // short when the system refused the rest. 0, or -23 when nothing could be
  // written. A failure is reported here, not at a later flush or close.
  verr_t (*write)(vhost_stream* s, const void* buf, uint32_t* len);
  // Required: writes out what the stream buffers. 0 or -23.
  verr_t (*flush)(vhost_stream* s);
  // Required: closes the stream and frees it.
  void (*close)(vhost_stream* s);
  // Required: removes a file. 0 or -23.
  verr_t (*remove)(const char* root, const char* rel);
  // Required: renames a file or directory. 0 or -23.
  verr_t (*rename)(const char* root, const char* from, const char* to);
};

// The mount argument of "fshost".
struct fshost_arg {
  const vhost_ops* ops;  // required entries must be filled
  const char* root;      // host directory, non-empty, ending in '/'
};

// Registers "fshost" (built-in table entry; not mounted). 0 or the
// registration's code.
verr_t fshost_register();

// Mounts "fshost" at path on the host directory root (non-empty, ending in
// '/') with the platform's host-operations record. The root string is copied;
// the caller keeps its own. On success *out_mount receives the mount with one
// reference owned by the caller (releasing it unmounts once no file is open
// on it). Errors: -57 (missing argument, root empty or without a trailing
// '/'), -19, -27 when "fshost" is not registered, or the mount's code.
// Nothing is left behind on failure.
verr_t fshost_mount(const char* path, const char* root, vhandle* out_mount);
