// The built-in types and devices, set up once per process by the first path
// operation. Each table entry runs once; a failing entry stops the run and is
// retried (with the rest) by the next call.
#pragma once
#include "core/verr.h"
#include "fs/vufs_types.h"

// Runs the built-in type registrations not yet done. 0, -11 when another
// thread runs them now, or the failing entry's code.
verr_t vufs_builtin_types();
// Runs the built-in device creators not yet done (after the types).
verr_t vufs_builtin_devices();
// True while the device table runs on some thread (its own opens must not
// run it again).
bool vufs_builtin_devices_running();

// For a registering function: registers name with ops and, when mount_path
// is given, mounts it there (and opens a handle on the mount when the type
// has no open). Everything made stays held for the life of the process; on
// failure it is released again and the code returned.
verr_t vufs_builtin_register(const char* name, const vufs_ops& ops, const char* mount_path);

// The registering functions of the built-in types, in table order.
verr_t fsstub_register();
verr_t fsiocp_register();
verr_t fsram_register();
verr_t fshost_register();
verr_t fsrtc_register();

// The built-in device creators, in table order: the clock at "/sys/dev/rtc0",
// the random device, the console devices.
verr_t fsrtc_create_device();
verr_t fsstub_create_random();
verr_t fsstub_create_console();
