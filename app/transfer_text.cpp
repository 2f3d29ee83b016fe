/*
 * Builds the progress and closing lines of a transfer, each rendered by one snprintf into a
 * 64-byte buffer.
 */
#include "app/transfer_text.h"

#include <cstdio>

namespace {

std::string format(const char* fmt, uint64_t bytes) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, fmt, static_cast<unsigned long long>(bytes));
  // A negative snprintf result gives an empty string. The longest text fits the buffer: 19 leading
  // characters, a 20-digit count and 8 trailing characters make 47 bytes.
  return n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string transfer_progress_line(transfer_kind kind, uint64_t bytes) {
  return format(kind == transfer_kind::download ? "\rdownload ongoing: %10llu bytes" : "\rupload ongoing: %10llu bytes",
                bytes);
}

std::string transfer_end_line(transfer_kind kind, bool whole, uint64_t bytes) {
  if (kind == transfer_kind::download)
    return format(whole ? "\rdownload complete:%10llu bytes\r\n" : "\rdownload failed:  %10llu bytes\r\n", bytes);
  return format(whole ? "\rupload compelte: %10llu bytes\r\n" : "\rupload failed:   %10llu bytes\r\n", bytes);
}
