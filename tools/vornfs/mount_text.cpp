// Parsing of --mount texts: split points first, then one option at a time
// against a table of names.
#include "tools/vornfs/mount_text.h"

#include <array>

namespace {

// Only these kind names pass. Any other kind fails before a single option is read.
constexpr std::array<std::string_view, 6> kKinds = {"flash", "lfs", "fat", "rom", "sqlite", "http"};
// The loop below accepts up to 32 items; a 33rd fails with "too many options".
constexpr size_t kMaxOptions = 32;  // more than any useful text carries

// A decimal number from 1 to max (leading zeros allowed, no sign).
bool parse_count(std::string_view s, uint64_t max, uint64_t* out) {
  // Texts over 20 digits are refused before scanning, even when they are only padded with leading
  // zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This tests for overflow before multiplying: v*10+d stays within max exactly when v <=
    // (max-d)/10. With max 4294967295 and v 429496729, d=5 passes and gives max exactly, while d=6
    // yields a bound of 429496728 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // Zero, "000" included, is refused, since every number option starts at 1.
  if (v == 0) return false;
  *out = v;
  return true;
}

// Always returns VERR_INVAL. When why is null only the code reaches the caller.
verr_t fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return VERR_INVAL;
}

// Applies one option ("name" or "name=value").
verr_t apply_option(std::string_view item, mount_options* opt, std::string* why) {
  // Splits at the first '=' only: "key=a=b" gives name "key" and value "a=b". With no '=' the
  // whole item is the name and has_value is false.
  const size_t eq = item.find('=');
  const std::string_view name = item.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string_view value = has_value ? item.substr(eq + 1) : std::string_view{};
  const std::string shown(item);

  struct flag_option {
    std::string_view name;
    mount_option bit;
    fat_type fat;
  };
  static constexpr flag_option kFlags[] = {
      {"format", MOUNT_OPT_FORMAT, fat_type::none}, {"reformat", MOUNT_OPT_REFORMAT, fat_type::none},
      {"record", MOUNT_OPT_RECORD, fat_type::none},
      {"https", MOUNT_OPT_HTTPS, fat_type::none},   {"ro", MOUNT_OPT_RO, fat_type::none},
      {"fat12", MOUNT_OPT_FATTYPE, fat_type::fat12},
      {"fat16", MOUNT_OPT_FATTYPE, fat_type::fat16}, {"fat32", MOUNT_OPT_FATTYPE, fat_type::fat32},
      {"exfat", MOUNT_OPT_FATTYPE, fat_type::exfat},
  };
  for (const flag_option& f : kFlags) {
    if (name != f.name) continue;
    if (has_value) return fail(why, "option '" + std::string(name) + "' takes no value");
    // Repeating the same FAT type, as in "fat32,fat32", passes; two different types fail. Other
    // flags only set their bit, so a repeat is harmless.
    if (f.bit == MOUNT_OPT_FATTYPE && (opt->given & MOUNT_OPT_FATTYPE) && opt->fat != f.fat)
      return fail(why, "more than one FAT type in '" + shown + "'");
    opt->given |= f.bit;
    if (f.bit == MOUNT_OPT_FATTYPE) opt->fat = f.fat;
    return 0;
  }

  struct number_option {
    std::string_view name;
    mount_option bit;
    uint64_t max;
  };
  static constexpr number_option kNumbers[] = {
      {"erase", MOUNT_OPT_ERASE, UINT32_MAX},
      {"unit", MOUNT_OPT_UNIT, UINT32_MAX},
      {"size", MOUNT_OPT_SIZE, UINT64_MAX},
      {"timeout", MOUNT_OPT_TIMEOUT, UINT32_MAX},
  };
  // Each entry's max bounds the parse, so erase, unit and timeout fit in uint32_t before the casts
  // below, while size takes the full 64-bit range. A repeated number option keeps its last value.
  for (const number_option& n : kNumbers) {
    if (name != n.name) continue;
    uint64_t v = 0;
    if (!has_value || !parse_count(value, n.max, &v))
      return fail(why, "option '" + shown + "' needs a positive decimal number");
    opt->given |= n.bit;
    if (n.bit == MOUNT_OPT_ERASE) opt->erase = static_cast<uint32_t>(v);
    if (n.bit == MOUNT_OPT_UNIT) opt->unit = static_cast<uint32_t>(v);
    if (n.bit == MOUNT_OPT_SIZE) opt->size = v;
    if (n.bit == MOUNT_OPT_TIMEOUT) opt->timeout_ms = static_cast<uint32_t>(v);
    return 0;
  }

  struct path_option {
    std::string_view name;
    mount_option bit;
    std::string mount_options::*field;
  };
  // The key file's name may be shown; the key itself never is.
  static const path_option kPaths[] = {
      {"key", MOUNT_OPT_KEY, &mount_options::key_file},
      {"journal", MOUNT_OPT_JOURNAL, &mount_options::journal},
      {"ca", MOUNT_OPT_CA, &mount_options::ca_file},
  };
  // The path must be non-empty and is stored as written, with no check of the file. A repeat
  // replaces the earlier path.
  for (const path_option& p : kPaths) {
    if (name != p.name) continue;
    if (!has_value || value.empty()) return fail(why, "option '" + std::string(name) + "' needs a path");
    opt->given |= p.bit;
    opt->*p.field = std::string(value);
    return 0;
  }
  return fail(why, "unknown option '" + std::string(name) + "'");
}

}  // namespace

verr_t mount_text_parse(std::string_view text, mount_text* out, std::string* why) {
  *out = mount_text{};
  // The first '=' ends the path, the first ':' after it ends the kind, and the first ',' after
  // that ends the source. "/r=rom:::/a.rom,ro" gives path "/r", kind "rom", source "::/a.rom" and
  // option "ro". A path thus cannot hold '=', and a source cannot hold ','.
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return fail(why, "expected PATH=KIND:SOURCE[,OPTION]...");
  const size_t colon = text.find(':', eq + 1);
  if (colon == std::string_view::npos) return fail(why, "expected KIND:SOURCE after '='");
  const size_t comma = text.find(',', colon + 1);

  out->path = std::string(text.substr(0, eq));
  out->kind = std::string(text.substr(eq + 1, colon - eq - 1));
  out->source = std::string(text.substr(colon + 1, comma == std::string_view::npos ? text.npos : comma - colon - 1));

  // "/" alone and relative paths fail. The source may still be empty here; each kind's mount
  // decides on that.
  if (out->path.size() < 2 || out->path[0] != '/')
    return fail(why, "the mount path must start with '/' and name something below it");
  if (out->path.find_first_of(",;") != std::string::npos) return fail(why, "the mount path may not hold ',' or ';'");
  bool known = false;
  for (std::string_view k : kKinds) known = known || out->kind == k;
  if (!known) return fail(why, "unknown kind '" + out->kind + "'");

  if (comma == std::string_view::npos) return 0;
  std::string_view rest = text.substr(comma + 1);
  // Each round takes one item, and an empty item from ",," or a trailing ',' fails. n reaches
  // kMaxOptions only on a 33rd item.
  for (size_t n = 0; n <= kMaxOptions; ++n) {
    if (n == kMaxOptions) return fail(why, "too many options");
    const size_t next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    if (item.empty()) return fail(why, "empty option");
    if (verr_t rc = apply_option(item, &out->opt, why); rc != 0) return rc;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return 0;
}

// Maps a bit back to its option word for messages. For the FAT type bit it names the type in opt,
// and any value other than the first three, none included, gives "exfat". A bit outside the list
// gives "?".
const char* mount_option_name(mount_option bit, const mount_options& opt) {
  switch (bit) {
    case MOUNT_OPT_ERASE: return "erase";
    case MOUNT_OPT_UNIT: return "unit";
    case MOUNT_OPT_SIZE: return "size";
    case MOUNT_OPT_FORMAT: return "format";
    case MOUNT_OPT_FATTYPE:
      switch (opt.fat) {
        case fat_type::fat12: return "fat12";
        case fat_type::fat16: return "fat16";
        case fat_type::fat32: return "fat32";
        default: return "exfat";
      }
    case MOUNT_OPT_RECORD: return "record";
    case MOUNT_OPT_KEY: return "key";
    case MOUNT_OPT_JOURNAL: return "journal";
    case MOUNT_OPT_HTTPS: return "https";
    case MOUNT_OPT_TIMEOUT: return "timeout";
    case MOUNT_OPT_CA: return "ca";
    case MOUNT_OPT_REFORMAT: return "reformat";
    case MOUNT_OPT_RO: return "ro";
  }
  return "?";
}
