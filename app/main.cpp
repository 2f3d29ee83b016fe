// Process entry of wiredial: parses the command line, then prints the usage
// text, the version, or runs the selected command. The exit code is always 0.
#include <cstdio>

#include "app/dispatch.h"
#include "app/options.h"

int main(int argc, char** argv) {
  if (parse_command_line(argc, argv) == 0) {
    if (g_tool_options.show_help)
      print_usage();
    else if (g_tool_options.show_version)
      print_version();
    else
      tool_run();
  }
  std::fflush(stdout);
  return 0;
}
