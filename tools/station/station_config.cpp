/*
 * Parses the station's command line into a station_config with getopt_long, and implements the
 * config's rule lookups and the --help text. station_parse_args resets the config, then passes
 * each option to a parser object. The parser checks rule arguments of the form S:C:VALUE, keys and
 * numeric limits, and prints each refusal on standard error. The first refusal ends the option
 * loop. Stray operands and a missing interface are refused after the loop. Any refusal ends with a
 * hint to --help and exit_usage. Rules stay in command-line order in a vector that find and serves
 * scan linearly.
 */
#include "tools/station/station_config.h"

#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef WIREDIAL_STATION_VERSION
// Used only by --version; a build may define its own string.
#define WIREDIAL_STATION_VERSION "0"
#endif

namespace {

constexpr uint32_t kMaxAnswer = 1152;        // largest answer payload
constexpr uint64_t kMaxUploadLimit = 1ull << 32;  // chunk offsets are 32-bit

// Values from 256 up cannot collide with any short option character, so getopt_long returns them
// only for these long-only options.
enum long_only : int { opt_take_max = 256, opt_wrong_length, opt_no_pad, opt_pcap };

// The all-zero entry ends the table for getopt_long. The short letters here must match the
// optstring in station_parse_args.
const option kOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"get", required_argument, nullptr, 'g'},
    {"put", required_argument, nullptr, 'p'},
    {"answer", required_argument, nullptr, 'a'},
    {"fail", required_argument, nullptr, 'f'},
    {"key", required_argument, nullptr, 'k'},
    {"max-upload", required_argument, nullptr, 'm'},
    {"verbose", no_argument, nullptr, 'v'},
    {"pcap", required_argument, nullptr, opt_pcap},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"take-max", required_argument, nullptr, opt_take_max},
    {"wrong-length", no_argument, nullptr, opt_wrong_length},
    {"no-pad", no_argument, nullptr, opt_no_pad},
    {nullptr, 0, nullptr, 0},
};

// Whole-string unsigned number, decimal or with a 0x prefix, at most max.
bool parse_unsigned(const std::string& s, uint64_t max, uint64_t* out) {
  // A leading sign or space is refused before strtoull runs, because strtoull would otherwise skip
  // the space or negate the value, so "-1" would wrap to the maximum.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  // Base 16 is used only for "0x" or "0X" followed by at least one more character. "0x1F" gives
  // 31, and "017" gives 17, not octal. "0x" alone is parsed in base 10, stops at the 'x', and is
  // refused by the end check.
  const unsigned long long v = std::strtoull(s.c_str(), &end, s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10);
  // errno catches values beyond unsigned long long, the end check catches trailing or missing
  // digits, and v > max applies the caller's bound.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Whole-string signed 32-bit decimal number.
bool parse_int32(const std::string& s, int32_t* out) {
  // A sign is allowed here, so negative codes pass. The range check narrows the result to 32 bits,
  // so "2147483648" is refused.
  if (s.empty() || s[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Splits "A:REST" at the first colon.
bool split(const std::string& s, std::string* head, std::string* rest) {
  // Empty parts are allowed here; callers refuse them through parse_unsigned or their own checks.
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  *head = s.substr(0, colon);
  *rest = s.substr(colon + 1);
  return true;
}

class parser {
 public:
  explicit parser(station_config* cfg) : cfg_(cfg) {}

  // Checks one rule option and appends it. Each refusal prints through fail and returns false,
  // which stops station_parse_args.
  bool rule(const char* option, station_action action, const char* arg) {
    std::string service_text, rest, command_text, value;
    uint64_t service = 0, command = 0;
    // Only the first colon of each piece splits, so the value may contain colons: "1:2:a:b" gives
    // service "1", command "2" and value "a:b".
    if (!split(arg, &service_text, &rest) || !split(rest, &command_text, &value))
      return fail(option, arg, "expected S:C:VALUE");
    // The bound STATION_SERVICES - 1 admits 0..3. Service 0 passes this check and is refused
    // separately, so that message can name the built-in service.
    if (!parse_unsigned(service_text, STATION_SERVICES - 1, &service))
      return fail(option, arg, "service index must be 1..3");
    if (service == 0) return fail(option, arg, "service 0 is the built-in service; use 1..3");
    if (!parse_unsigned(command_text, UINT32_MAX, &command))
      return fail(option, arg, "command must be a number (decimal or 0x hex)");
    station_rule r;
    r.service = static_cast<uint16_t>(service);
    r.command = static_cast<uint32_t>(command);
    r.action = action;
    switch (action) {
      case station_action::download:
      case station_action::upload:
        if (value.empty()) return fail(option, arg, "no file named");
        r.path = value;
        break;
      case station_action::answer:
        if (value.size() > kMaxAnswer) return fail(option, arg, "answer text longer than 1152 bytes");
        r.text = value;
        break;
      case station_action::fail:
        // A zero code is refused because station_rule_service returns the code as the result, and
        // result 0 is what an answer rule returns.
        if (!parse_int32(value, &r.code) || r.code == 0)
          return fail(option, arg, "code must be a non-zero 32-bit number");
        break;
    }
    // Duplicates are refused across all four rule options, so find's first match is the only
    // match.
    if (cfg_->find(r.service, r.command)) return fail(option, arg, "service and command already have a rule");
    cfg_->rules.push_back(std::move(r));
    return true;
  }

  // Unlike rules, keys accept service 0. The text is copied into a zero-filled 16-byte array, so
  // "abc" becomes 'a', 'b', 'c' followed by 13 zero bytes.
  bool key(const char* arg) {
    std::string service_text, value;
    uint64_t service = 0;
    if (!split(arg, &service_text, &value)) return fail("--key", arg, "expected S:KEY");
    if (!parse_unsigned(service_text, STATION_SERVICES - 1, &service))
      return fail("--key", arg, "service index must be 0..3");
    if (value.size() > STATION_KEY_SIZE) return fail("--key", arg, "key longer than 16 bytes");
    std::array<uint8_t, STATION_KEY_SIZE> k{};
    std::memcpy(k.data(), value.data(), value.size());
    // A repeated --key for the same service replaces the earlier key without complaint.
    cfg_->keys[service] = k;
    return true;
  }

  // Shared by --max-upload and --take-max. The message names the bound, for example "expected a
  // number from 0 to 1024".
  bool number(const char* option, const char* arg, uint64_t max, uint64_t* out) {
    if (!parse_unsigned(arg, max, out)) {
      char why[64];
      std::snprintf(why, sizeof why, "expected a number from 0 to %" PRIu64, max);
      return fail(option, arg, why);
    }
    return true;
  }

  // Always returns false so callers can write return fail(...); station_parse_args also uses it
  // for --pcap.
  static bool fail(const char* option, const char* arg, const char* why) {
    std::fprintf(stderr, "wiredial-station: %s '%s': %s\n", option, arg, why);
    return false;
  }

 private:
  station_config* cfg_;
};

}  // namespace

// Returns a pointer into rules, which stays valid only while the vector is not changed.
const station_rule* station_config::find(uint16_t service, uint32_t command) const {
  for (const station_rule& r : rules)
    if (r.service == service && r.command == command) return &r;
  return nullptr;
}

// Any action counts, so main installs station_rule_service even on a service that has only --fail
// rules.
bool station_config::serves(uint16_t service) const {
  for (const station_rule& r : rules)
    if (r.service == service) return true;
  return false;
}

// program is printed twice, in the usage line and in the example, and the default limit comes from
// STATION_DEFAULT_MAX_UPLOAD.
void station_print_help(const char* program) {
  std::printf(
      "Usage: %s -i IFNAME [OPTION]...\n"
      "Answers MAC service requests on one Ethernet interface until SIGINT or\n"
      "SIGTERM: service 0 is the built-in service (command 0 answers \"xxx\"),\n"
      "services 1 to 3 do what the rules below say.\n"
      "\n"
      "  -i, --interface=IFNAME   the interface to serve (required)\n"
      "  -g, --get=S:C:PATH       requests to service S with command C download\n"
      "                           PATH (a chunk request {offset, length} gets\n"
      "                           {offset, n} and the n bytes at offset, n <= 1024)\n"
      "  -p, --put=S:C:PATH       requests to service S with command C upload into\n"
      "                           PATH (a chunk {offset, n, data} is written at\n"
      "                           offset and acknowledged with {offset, taken})\n"
      "  -a, --answer=S:C:TEXT    service S command C answers result 0 and TEXT\n"
      "  -f, --fail=S:C:CODE      service S command C answers the non-zero result\n"
      "                           CODE and no data\n"
      "  -k, --key=S:KEY          service S (0..3) takes only requests carrying KEY\n"
      "                           (up to 16 characters, zero-filled, as wiredial -k)\n"
      "  -m, --max-upload=BYTES   no upload grows a file beyond BYTES (default %llu)\n"
      "  -v, --verbose            log every request that reaches a service to\n"
      "                           standard error (the interface itself answers\n"
      "                           a wrong key -102, a service without rules -103\n"
      "                           and an index above 3 -101, unlogged)\n"
      "      --pcap=FILE          record every service frame the station receives\n"
      "                           or sends in the capture file FILE (created or\n"
      "                           emptied; flushed frame by frame)\n"
      "  -h, --help               show this text and exit\n"
      "  -V, --version            show the version and exit\n"
      "\n"
      "S is a service index 1..3, C a command (decimal or 0x hex; wiredial -c\n"
      "sends 0..255). Each service/command pair has at most one rule; a command\n"
      "without a rule on a service that has rules answers -104, a service without\n"
      "rules answers -103. PATH is a host path (relative to the working\n"
      "directory) opened for each chunk; a --get file must exist when the\n"
      "station starts. Once the interface is up the station says \"serving on\n"
      "IFNAME (MAC)\" on standard error.\n"
      "\n"
      "Uploads: a chunk at offset 0 starts the file anew (it is created or\n"
      "emptied); a later chunk must start at or before the file's current end.\n"
      "A chunk that would start past the end or grow the file beyond\n"
      "--max-upload is taken only in part, possibly not at all: the answer's\n"
      "length says how many bytes were written (the sender then sends the rest\n"
      "again). A chunk whose length field is above 1024 or above the data it\n"
      "carries is answered with result -99; a file that cannot be read or\n"
      "written gives the file system's error code.\n"
      "\n"
      "Test aids (deliberate misbehaviour, for testing the sender's error paths):\n"
      "      --take-max=N         take at most N bytes (0..1024) of each upload\n"
      "                           chunk\n"
      "      --wrong-length       download answers claim one byte more than they\n"
      "                           carry\n"
      "      --no-pad             download answers carry 8 + n bytes even when that\n"
      "                           is below the 16 bytes a sender expects\n"
      "\n"
      "Example: serve one file for download and take uploads into another:\n"
      "  %s -i eth1 --get 1:1:/srv/log.bin --put 1:2:/srv/in.bin\n"
      "and from another station on the segment:\n"
      "  wiredial -ieth1 -t<MAC> -s1 -c1 -dlog.bin    (download into log.bin)\n"
      "  wiredial -ieth1 -t<MAC> -s1 -c2 -uin.bin     (upload in.bin)\n"
      "\n"
      "Exit status: 0 after a stop signal, 1 when the interface cannot be set up,\n"
      "2 for a wrong command line.\n",
      program, static_cast<unsigned long long>(STATION_DEFAULT_MAX_UPLOAD), program);
}

station_parse station_parse_args(int argc, char** argv, station_config* out) {
  *out = station_config{};
  parser p(out);
  const char* program = argc > 0 ? argv[0] : "wiredial-station";
  // opterr = 0 silences getopt's own messages so the errors below use this tool's wording.
  opterr = 0;
  optind = 1;
  bool ok = true;
  int c;
  // The leading ':' makes a missing option argument return ':' instead of '?', so the two cases
  // print different messages. The loop stops at the first refusal.
  while (ok && (c = getopt_long(argc, argv, ":i:g:p:a:f:k:m:vhV", kOptions, nullptr)) != -1) {
    uint64_t n = 0;
    switch (c) {
      case 'i':
        out->interface_name = optarg;
        break;
      case 'g': ok = p.rule("--get", station_action::download, optarg); break;
      case 'p': ok = p.rule("--put", station_action::upload, optarg); break;
      case 'a': ok = p.rule("--answer", station_action::answer, optarg); break;
      case 'f': ok = p.rule("--fail", station_action::fail, optarg); break;
      case 'k': ok = p.key(optarg); break;
      case 'm':
        // n is stored even when parsing fails, but ok is then false and the call ends in
        // exit_usage.
        ok = p.number("--max-upload", optarg, kMaxUploadLimit, &n);
        out->max_upload = n;
        break;
      case 'v': out->verbose = true; break;
      // Help and version return at once and skip the later checks, so -h works without -i.
      case 'h': station_print_help(program); return station_parse::exit_ok;
      case 'V':
        std::printf("wiredial-station %s\n", WIREDIAL_STATION_VERSION);
        return station_parse::exit_ok;
      case opt_take_max:
        ok = p.number("--take-max", optarg, 1024, &n);
        out->quirks.take_max = static_cast<uint32_t>(n);
        break;
      case opt_wrong_length: out->quirks.wrong_length = true; break;
      case opt_no_pad: out->quirks.no_pad = true; break;
      case opt_pcap:
        out->pcap_path = optarg;
        // An empty value, as in --pcap=, is refused here.
        if (out->pcap_path.empty()) ok = p.fail("--pcap", optarg, "no file named");
        break;
      case ':':
        std::fprintf(stderr, "wiredial-station: option '%s' needs a value\n", argv[optind - 1]);
        ok = false;
        break;
      // Also reached for '?', which getopt_long returns for an unknown option.
      default:
        std::fprintf(stderr, "wiredial-station: unknown option '%s'\n", argv[optind - 1]);
        ok = false;
        break;
    }
  }
  // getopt_long moves operands to the end of argv, so any argument left at optind is a stray
  // operand.
  if (ok && optind < argc) {
    std::fprintf(stderr, "wiredial-station: unexpected argument '%s'\n", argv[optind]);
    ok = false;
  }
  if (ok && out->interface_name.empty()) {
    std::fprintf(stderr, "wiredial-station: no interface named (-i IFNAME)\n");
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return station_parse::exit_usage;
  }
  return station_parse::run;
}
