// The text of one --mount argument: PATH=KIND:SOURCE[,OPTION]...
//
// The text is split at the first '=', the first ':' after it and the first
// ',' after that; what follows that ',' is a comma-separated option list.
// Parsing checks the form only (a path that starts with '/', a known kind,
// known options with well-formed values); whether an option applies to the
// kind, and whether the source exists, is the mount's business.
//
// Pure text work: no framework or host call, usable from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/verr.h"

// The option bits a text may carry (mount_options::given).
enum mount_option : uint32_t {
  MOUNT_OPT_ERASE = 1u << 0,
  MOUNT_OPT_UNIT = 1u << 1,
  MOUNT_OPT_SIZE = 1u << 2,
  MOUNT_OPT_FORMAT = 1u << 3,
  MOUNT_OPT_FATTYPE = 1u << 4,  // fat12, fat16, fat32 or exfat
  MOUNT_OPT_RECORD = 1u << 5,
  MOUNT_OPT_KEY = 1u << 6,
  MOUNT_OPT_JOURNAL = 1u << 7,
  MOUNT_OPT_HTTPS = 1u << 8,
  MOUNT_OPT_TIMEOUT = 1u << 9,
  MOUNT_OPT_CA = 1u << 10,
  MOUNT_OPT_REFORMAT = 1u << 11,  // format even over what looks like another volume
  MOUNT_OPT_RO = 1u << 16,        // ro: read only
};

enum class fat_type : uint8_t { none, fat12, fat16, fat32, exfat };

struct mount_options {
  uint32_t given = 0;           // MOUNT_OPT_* bits present in the text
  uint32_t erase = 0;           // erase=BYTES (non-zero when given)
  uint32_t unit = 0;            // unit=BYTES (non-zero when given)
  uint64_t size = 0;            // size=BYTES (non-zero when given)
  fat_type fat = fat_type::none;
  std::string key_file;         // key=HEXFILE: a host path, never the key
  std::string journal;          // journal=PATH: "::/..." or a host path
  uint32_t timeout_ms = 0;      // timeout=MS
  std::string ca_file;          // ca=PEMFILE: a host path
};

struct mount_text {
  std::string path;    // the mount path, starting with '/'
  std::string kind;    // flash, lfs, fat, rom, sqlite or http (lower case)
  std::string source;  // a host path, "::/..." or empty
  mount_options opt;
};

// Parses text into *out. 0, or -57 with a one-line reason in *why.
verr_t mount_text_parse(std::string_view text, mount_text* out, std::string* why);

// The option's name as written in a text ("erase", "fat32" for the type).
const char* mount_option_name(mount_option bit, const mount_options& opt);
