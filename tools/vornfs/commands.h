// The commands of vornfs, run on the tool's worker once the mounts are
// made: ls, cat, cp, mv, rm, mkdir, stat, df, sql, check.
//
// Each command reports every failure with one error line (report.h) and
// stops at the first failure, or at an interrupt request. A standard output
// that cannot be written is a failure too. Output goes to standard output; progress bars
// of long copies to standard error, and only when it is a terminal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/verr.h"
#include "tools/vornfs/mounts.h"
#include "tools/vornfs/places.h"

// What a command gets: its flags (letters after '-'), its operands and the
// mounts (for the kind of a path and the database of sql).
struct command_call {
  std::string name;
  std::string flags;
  std::vector<std::string> long_flags;  // the --NAME flags given, without "--"
  std::vector<std::string> operands;
  const vornfs_mounts* mounts = nullptr;

  bool flag(char c) const { return flags.find(c) != std::string::npos; }
  bool long_flag(std::string_view f) const {
    for (const std::string& g : long_flags)
      if (g == f) return true;
    return false;
  }
  // Reports a failure on place p (the kind of its mount names engine codes).
  verr_t fail(const place& p, verr_t code, std::string_view detail = {}) const;
  // -16 (reported on p) once an interrupt request arrived, else 0. The
  // commands ask between files, directories and chunks, so an interrupted
  // run still unmounts cleanly.
  verr_t check_interrupt(const place& p) const;
};

// Runs the command name with its arguments (flags first, "--" ends them).
// 0, or the code of the failure (already reported).
verr_t vornfs_run(const vornfs_mounts& mounts, const std::string& name, const std::vector<std::string>& args);

// Whether name is a command (for the command line check before mounting).
bool vornfs_is_command(std::string_view name);

// The commands, one function each.
verr_t cmd_ls(const command_call& c);
verr_t cmd_cat(const command_call& c);
verr_t cmd_stat(const command_call& c);
verr_t cmd_df(const command_call& c);
verr_t cmd_sql(const command_call& c);
verr_t cmd_cp(const command_call& c);
verr_t cmd_mv(const command_call& c);
verr_t cmd_rm(const command_call& c);
verr_t cmd_mkdir(const command_call& c);
verr_t cmd_check(const command_call& c);
