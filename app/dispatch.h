// Runs the one command that the parsed command line (g_tool_options) selects.
//
// Called by the process entry after parse_command_line() succeeded and
// neither the usage text nor the version was asked for. Prints its own
// results and failures to standard output.
#pragma once

// Runs the selected command to its end; returns 0 or a negative error code.
// The process exit code does not depend on it.
int tool_run(void);
