// The station's configuration: what the operator named on the command line,
// and the parser that fills it.
//
// A rule binds one service index (1..3) and one command to an action: serve a
// file for download, take uploads into a file, answer a fixed text, or fail
// with a fixed code. Service 0 keeps the interface's built-in service. The
// configuration is written once before the interface is set up and only read
// afterwards (by the processing thread), so it needs no lock.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint32_t STATION_SERVICES = 4;
constexpr uint32_t STATION_KEY_SIZE = 16;
constexpr uint64_t STATION_DEFAULT_MAX_UPLOAD = 16u * 1024 * 1024;

enum class station_action { download, upload, answer, fail };

struct station_rule {
  uint16_t service = 0;   // 1..3
  uint32_t command = 0;
  station_action action = station_action::answer;
  std::string path;       // download and upload: the file
  std::string text;       // answer: the payload
  int32_t code = 0;       // fail: the non-zero result
};

// Deliberate misbehaviour for tests of the tool's error paths; all off by
// default.
struct station_quirks {
  uint32_t take_max = 1024;   // upload: take at most this many bytes per chunk
  bool wrong_length = false;  // download: claim one byte more than sent
  bool no_pad = false;        // download: answer 8 + n bytes even below 16
};

struct station_config {
  std::string interface_name;
  std::vector<station_rule> rules;
  std::array<std::optional<std::array<uint8_t, STATION_KEY_SIZE>>, STATION_SERVICES> keys;
  uint64_t max_upload = STATION_DEFAULT_MAX_UPLOAD;
  station_quirks quirks;
  bool verbose = false;
  std::string pcap_path;  // --pcap: record the frames here; empty: no recording

  // The rule for service and command, or none.
  const station_rule* find(uint16_t service, uint32_t command) const;
  // True when some rule names the service.
  bool serves(uint16_t service) const;
};

enum class station_parse { run, exit_ok, exit_usage };

// Fills *out from argv (GNU-style long and short options). Prints --help and
// --version to standard output (exit_ok) and errors, with a hint to --help,
// to standard error (exit_usage). argv is reordered by getopt_long.
station_parse station_parse_args(int argc, char** argv, station_config* out);

// The --help text.
void station_print_help(const char* program);
