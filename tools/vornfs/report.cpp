// Code names: the framework's table, then the engines' own statuses.
#include "tools/vornfs/report.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

// One code with its text, searched linearly by find().
struct code_name {
  verr_t code;
  const char* name;
};

// Codes above -100. A code missing here is named "verr_N" by vornfs_error_name.
constexpr code_name kFramework[] = {
    {-1, "verr_pending"},        {-3, "verr_timeout"},       {-5, "verr_gone"},        {-6, "verr_closed"},
    {-7, "verr_down"},           {-10, "verr_canceled"},     {-11, "verr_busy"},       {-12, "verr_deadlock"},
    {-14, "verr_abandoned"},     {-16, "verr_interrupted"},  {-17, "verr_isdir"},      {-18, "verr_exists"},
    {-19, "verr_nomem"},         {-20, "verr_toosmall"},     {-22, "verr_full"},       {-23, "verr_system"},
    {-24, "verr_io"},            {-25, "verr_range"},        {-26, "verr_notowner"},   {-27, "verr_notfound"},
    {-29, "verr_shutdown"},      {-30, "verr_noservice"},    {-33, "verr_notempty"},   {-35, "verr_notmodified"},
    {-37, "verr_unavailable"},   {-38, "verr_noconn"},       {-39, "verr_access"},     {-40, "verr_notsup"},
    {-41, "verr_notopen"},       {-43, "verr_nohandler"},    {-46, "verr_badname"},    {-47, "verr_nametoolong"},
    {-49, "verr_badstate"},      {-52, "verr_notallowed"},   {-53, "verr_nomount"},    {-54, "verr_badaddr"},
    {-56, "verr_badop"},         {-57, "verr_inval"},        {-98, "verr_unspecified"}, {-99, "verr_protocol"},
};

// littlefs statuses e, reported as e - 100.
constexpr code_name kLittlefs[] = {
    {-5, "lfs_err_io"},     {-84, "lfs_err_corrupt"}, {-2, "lfs_err_noent"},    {-17, "lfs_err_exist"},
    {-20, "lfs_err_notdir"}, {-21, "lfs_err_isdir"},  {-39, "lfs_err_notempty"}, {-9, "lfs_err_badf"},
    {-27, "lfs_err_fbig"},  {-22, "lfs_err_inval"},  {-28, "lfs_err_nospc"},    {-12, "lfs_err_nomem"},
    {-36, "lfs_err_nametoolong"}, {-61, "lfs_err_noattr"},
};

// FAT engine results r, reported as -100 - r.
constexpr const char* kFat[] = {
    "fr_ok",           "fr_disk_err",       "fr_int_err",      "fr_not_ready",          "fr_no_file",
    "fr_no_path",      "fr_invalid_name",   "fr_denied",       "fr_exist",              "fr_invalid_object",
    "fr_write_protected", "fr_invalid_drive", "fr_not_enabled", "fr_no_filesystem",     "fr_mkfs_aborted",
    "fr_timeout",      "fr_locked",         "fr_not_enough_core", "fr_too_many_open_files", "fr_invalid_parameter",
};

// What each code means, for error lines that carry no detail of their own.
constexpr code_name kFrameworkWords[] = {
    {-3, "timed out"},
    {-5, "gone"},
    {-6, "closed"},
    {-7, "the connection is down"},
    {-10, "canceled"},
    {-11, "in use"},
    {-16, "interrupted"},
    {-17, "is a directory"},
    {-18, "already exists"},
    {-19, "out of memory"},
    {-20, "the buffer is too small"},
    {-22, "no space left"},
    {-23, "the system call failed"},
    {-24, "input/output error"},
    {-25, "out of range"},
    {-27, "no such file or directory"},
    {-33, "the directory is not empty"},
    {-37, "unavailable"},
    {-38, "not connected"},
    {-39, "permission denied"},
    {-40, "not supported here"},
    {-46, "not a valid name"},
    {-47, "the name is too long"},
    {-49, "not possible in this state"},
    {-52, "not allowed"},
    {-53, "no mount serves the path"},
    {-56, "unknown operation"},
    {-57, "invalid argument"},
    {-98, "failed for an unknown reason"},
    {-99, "the peer broke the protocol"},
};

// Keyed like kLittlefs, by the littlefs status (the reported code plus 100).
constexpr code_name kLittlefsWords[] = {
    {-5, "input/output error"},          {-84, "not a littlefs volume, or a damaged one"},
    {-2, "no such file or directory"},   {-17, "already exists"},
    {-20, "not a directory"},            {-21, "is a directory"},
    {-39, "the directory is not empty"}, {-9, "the file is not open"},
    {-27, "the file is too large"},      {-22, "invalid argument"},
    {-28, "no space left on the volume"}, {-12, "out of memory"},
    {-36, "the name is too long"},       {-61, "no such attribute"},
};

// FAT engine results r (reported as -100 - r), in words.
constexpr const char* kFatWords[] = {
    "",
    "input/output error",
    "internal error of the FAT engine",
    "the device is not ready",
    "no such file",
    "no such directory",
    "not a valid name",
    "access denied, or no room in the directory or volume",
    "already exists",
    "the file or directory is not valid",
    "the volume is read-only",
    "no such drive",
    "the volume has no work area",
    "not a FAT volume",
    "the volume could not be formatted",
    "the volume is busy",
    "the file is in use",
    "out of memory",
    "too many open files",
    "invalid parameter",
};

// Set while a progress line is unfinished. The exchange below lets only one caller write the
// closing newline.
std::atomic<bool> g_progress_open{false};

// Linear search; nullptr when the code is absent.
const char* find(const code_name* table, size_t n, verr_t code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].name;
  return nullptr;
}

}  // namespace

// Codes above -100 are the framework's; lower ones are engine statuses chosen by kind. Examples:
// lfs -184 gives -84, "lfs_err_corrupt"; fat -103 gives index 3, "fr_not_ready"; sqlite -105
// passes 5 to sqlite3_errstr; any other kind gives "storage status 5".
std::string vornfs_error_name(verr_t code, std::string_view kind) {
  if (code > -100) {
    const char* n = find(kFramework, std::size(kFramework), code);
    return n ? n : "verr_" + std::to_string(code);
  }
  if (kind == "lfs") {
    if (const char* n = find(kLittlefs, std::size(kLittlefs), code + 100)) return n;
  } else if (kind == "fat") {
    // For code ≤ -100 the index is at least 0, and -100 itself names "fr_ok".
    if (-100 - code < static_cast<verr_t>(std::size(kFat))) return kFat[-100 - code];
  } else if (kind == "sqlite") {
    return std::string("sqlite \"") + sqlite3_errstr(-100 - code) + "\"";
  }
  return "storage status " + std::to_string(-100 - code);
}

// The empty entry at kFatWords index 0 and any code missing from the tables both become "failed".
// For sqlite the words are empty, so the report line ends after the name.
std::string vornfs_error_words(verr_t code, std::string_view kind) {
  const char* w = nullptr;
  if (code > -100) {
    w = find(kFrameworkWords, std::size(kFrameworkWords), code);
  } else if (kind == "lfs") {
    w = find(kLittlefsWords, std::size(kLittlefsWords), code + 100);
  } else if (kind == "fat") {
    if (-100 - code < static_cast<verr_t>(std::size(kFatWords))) w = kFatWords[-100 - code];
  } else if (kind == "sqlite") {
    return {};  // the name is SQLite's own text
  }
  return w && *w ? w : "failed";
}

void vornfs_progress_open() { g_progress_open.store(true); }

void vornfs_progress_end() {
  if (g_progress_open.exchange(false)) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
}

// The progress line is ended first, so the error starts on its own line. For example, "vornfs:
// mount /lfs: verr_inval (-57): unknown kind 'x'". The whole line goes out in one fwrite.
void vornfs_report(std::string_view op, std::string_view path, verr_t code, std::string_view kind,
                   std::string_view detail) {
  vornfs_progress_end();
  std::string line = "vornfs: " + std::string(op);
  if (!path.empty()) line += " " + std::string(path);
  line += ": " + vornfs_error_name(code, kind) + " (" + std::to_string(code) + ")";
  const std::string words = detail.empty() ? vornfs_error_words(code, kind) : std::string(detail);
  if (!words.empty()) line += ": " + words;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
