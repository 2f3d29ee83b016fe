// The command line of vornfs:
//   vornfs [--mount PATH=KIND:SOURCE[,OPTION]...]... COMMAND [ARGS]...
//   vornfs --help | --version
// Pure text work, before any framework call.
#pragma once
#include <string>
#include <vector>

#include "tools/vornfs/mount_text.h"

struct vornfs_args {
  enum class action { run, help, version, fail } what = action::fail;
  std::vector<mount_text> mounts;  // in command-line order
  std::string command;
  std::vector<std::string> args;   // the command's own arguments
};

// Parses argv; a fault is reported with an error line and gives action::fail.
vornfs_args vornfs_parse_args(int argc, const char* const* argv);

// The text of --help.
const char* vornfs_help_text();
