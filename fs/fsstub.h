// The device file system "fsstub", mounted at "/stub/", and its built-in
// devices: the console streams and the random generator.
//
// Every file under "/stub/" is a device node. Whoever provides a device
// creates its node by opening the path with VUFS_CREATE and then installs a
// vufs_devops table through control value 0 (VSTUB_OPT_DEVOPS); users open
// the same path without create. The stub forwards each file operation to the
// slot of the same name, with the table's user data as the last argument. A
// node lives while at least one file is open on it (or an operation holds
// it); the last close removes it, together with every directory it leaves
// empty. vufs_remove of a device path takes the node out at once: files
// still open on it fail with -5 from then on.
//
// Directories are made by the tree itself: a path ending in '/' names a
// directory, one without names a device. Opening a directory yields its
// listing (a RAM file of listing records).
//
// The built-in devices are created by the device table of the file-system
// core and their handles are held for the life of the process. The console
// devices answer -43 until start-up installs their tables (the functions
// below); the random device works from creation on: reads deliver a SHA-256
// hash chain over a process-wide 32-byte state, writes seed it.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"

// Operations table of a device node. Each slot gets the device's user data as
// its last argument; an empty slot makes the forwarded operation answer -40,
// and a node without a table answers -43 (except close, which then has
// nothing to do and succeeds).
// "obj" is the device node's object handle; the caller's iocb and user
// argument travel in ctx.
struct vufs_devops {
  verr_t (*stat)(const char* name, vufs_attr* out, vufs_opctx* ctx, void* user);
  verr_t (*wait)(vhandle obj, int match, uint32_t timeout, uint32_t* bits, vufs_opctx* ctx, void* user);
  verr_t (*call)(vhandle obj, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx,
                 void* user);
  verr_t (*seek)(vhandle obj, int64_t* pos, vufs_opctx* ctx, void* user);
  verr_t (*truncate)(vhandle obj, int64_t* size, vufs_opctx* ctx, void* user);
  verr_t (*read)(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void* user);
  verr_t (*write)(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void* user);
  // Codes other than 0 and 0x80000000 (those the stub answers itself).
  verr_t (*getopt)(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx, void* user);
  // Codes 1..0x7fffffff.
  verr_t (*setopt)(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx, void* user);
  verr_t (*close)(vhandle obj, vufs_opctx* ctx, void* user);
  void* user;  // the device's user data
};
// The table is exchanged as a block of 11 pointer-sized words.
static_assert(sizeof(vufs_devops) == 11 * sizeof(void*));

// Control value 0, "ctrl block": the node's vufs_devops table.
//   getopt: length at least VSTUB_DEVOPS_SIZE (else -20), -43 when no table
//           is set; copies the table out and sets the length to the size.
//   setopt: length at least VSTUB_DEVOPS_SIZE (else -57); stores a private
//           copy in place of the previous one and sets the length to the size.
// Code VSTUB_OPT_DEVOPS | VUFS_OPT_NAME answers its name "ctrl block". Other
// named codes go to the device's getopt; setopt with bit 31 set gives -40.
constexpr uint32_t VSTUB_OPT_DEVOPS = 0;
constexpr uint32_t VSTUB_DEVOPS_SIZE = sizeof(vufs_devops);

#define VSTUB_PREFIX "/stub/"
#define VSTUB_STDIN_PATH VSTUB_PREFIX "dev/io/stdin"
#define VSTUB_STDOUT_PATH VSTUB_PREFIX "dev/io/stdout"
#define VSTUB_RANDOM_PATH VSTUB_PREFIX "dev/rnd0"
// Open modes of the built-in devices: read / write / both, each with share
// read and write and create.
constexpr uint32_t VSTUB_STDIN_MODE = 305;
constexpr uint32_t VSTUB_STDOUT_MODE = 306;
constexpr uint32_t VSTUB_RANDOM_MODE = 307;

// Installs ops on the device file through control value 0. 0; -98 when the
// stub reports a length other than VSTUB_DEVOPS_SIZE; otherwise the failed
// setopt's code (never 0).
verr_t vstub_set_devops(vhandle file, const vufs_devops& ops);

// Handles of the built-in devices, held for the life of the process; none
// until the device table has created them. Callers use them without taking
// references of their own (they never go away).
vhandle vstub_stdin_handle();
vhandle vstub_stdout_handle();
vhandle vstub_random_handle();

// Console tables for start-up to install on the handles above.
//   stdin:  read fills up to the asked length from the process's standard
//           input; the length becomes the count read (0 at end of input).
//   stdout: write puts the bytes on the process's standard output; the length
//           becomes the count written; a count of 0 (so also a write of
//           length 0) flushes standard output.
// Every other slot is empty; the user data is none. Result 0.
vufs_devops vstub_console_stdin_ops();
vufs_devops vstub_console_stdout_ops();

