// wiredial-mkrom: packs a host directory into a vromfs image for the ROM
// file system, or lists an image. See print_help for the command line.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "tools/mkrom/rom_list.h"
#include "tools/mkrom/rom_pack.h"

namespace {

constexpr char kName[] = "wiredial-mkrom";

void print_help() {
  std::printf(
      "Usage: %s [OPTION]... DIRECTORY IMAGE\n"
      "  or:  %s --list IMAGE\n"
      "Pack DIRECTORY into the vromfs image IMAGE, or list the entries of IMAGE.\n"
      "\n"
      "Files keep their bytes and times; directories are sorted by name with\n"
      "letters folded; symbolic links that stay inside DIRECTORY become links of\n"
      "the image.\n"
      "\n"
      "  -l, --list     list IMAGE: one line per entry, \"d|f|l SIZE PATH\"\n"
      "                 (links end in \" -> TARGET\")\n"
      "  -h, --help     display this help and exit\n"
      "  -V, --version  output version information and exit\n"
      "\n"
      "Exit status: 0 on success, 1 when packing or listing fails, 2 for a\n"
      "wrong command line.\n",
      kName, kName);
}

// Returns 2 so that main can return it directly as the exit status for a wrong command line.
int usage_error(const char* msg) {
  if (msg) std::fprintf(stderr, "%s: %s\n", kName, msg);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", kName);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"list", no_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  bool list = false;
  // Stops getopt from printing its own messages, so an unknown option is reported once, in the
  // tool's format, by the default case.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "lhV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'l':
        list = true;
        break;
      case 'h':
        print_help();
        return 0;
      case 'V':
        std::printf("%s %s\n", kName, WIREDIAL_MKROM_VERSION);
        return 0;
      default: {
        // A nonzero optopt names an unknown short option, shown as "-x". Otherwise the word that
        // was just consumed, such as "--frob", is quoted as given.
        const std::string bad = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return usage_error(("unrecognized option '" + bad + "'").c_str());
      }
    }
  }
  const int operands = argc - optind;
  std::string error;
  if (list) {
    // Example: "--list" alone gives "missing IMAGE"; "--list a b" gives "--list takes one IMAGE".
    if (operands != 1) return usage_error(operands < 1 ? "missing IMAGE" : "--list takes one IMAGE");
    if (rom_list(argv[optind], stdout, &error)) return 0;
  } else {
    if (operands < 2) return usage_error(operands == 0 ? "missing DIRECTORY and IMAGE" : "missing IMAGE");
    // Example: "d img x" reports "extra operand 'x'".
    if (operands > 2) return usage_error(("extra operand '" + std::string(argv[optind + 2]) + "'").c_str());
    if (rom_pack(argv[optind], argv[optind + 1], &error)) return 0;
  }
  // Flushed first, so any listing lines already printed appear before the error message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
  return 1;
}
