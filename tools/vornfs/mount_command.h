// The mount command: `vornfs [--mount ...]... mount [-f] [-d] [-o OPTIONS]...
// FRAMEWORK_PATH DIRECTORY` serves a directory of the unified file system
// (::/PATH, or /PATH) at a host directory through FUSE until the directory
// is unmounted (fusermount3 -u) or the tool is interrupted (SIGINT,
// SIGTERM); then every open file is written back and closed, and the tool
// unmounts its mounts as after any command. An interrupt is the ordinary
// end of a mount: it exits 0 when everything was written back.
//
// Without -f (or -d, which implies it) the tool goes to the background once
// the directory is served; the starting process exits 0 then, or 1 after
// the error line of a failed start. The directory must exist and be empty.
// The mount is read-only (the kernel answers EROFS) with -o ro, on a
// read-only mount and on a ROM image.
#pragma once
#include <string>
#include <vector>

#include "core/verr.h"
#include "tools/vornfs/mounts.h"

struct mount_command_args {
  bool foreground = false;
  bool debug = false;
  bool read_only = false;            // -o ro
  std::vector<std::string> options;  // each -o text
  std::string source;                // the unified path
  std::string dir;                   // the host directory
};

// Parses the command's arguments: 0, or -57 with a reason in *why.
verr_t mount_command_parse(const std::vector<std::string>& args, mount_command_args* out, std::string* why);

// Whether a run of command with args serves a mount in the background (so
// the process must detach before it starts any thread).
bool mount_command_detaches(const std::string& command, const std::vector<std::string>& args);

// Runs the command on the tool's worker. 0, or the code of the failure
// (already reported).
verr_t cmd_mount(const vornfs_mounts& mounts, const std::vector<std::string>& args);
