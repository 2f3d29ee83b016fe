// The lines a download or upload prints about its bytes: progress after each
// full chunk, and one closing line that says whether the transfer ended as it
// should (a download with the station's end-of-file answer, an upload with
// the whole local file sent) or not.
//
// Counts are 64-bit and print in full past 2 and 4 GiB; the field keeps its
// width of 10, so a count below 2^31 prints exactly as "%10d" would. The
// texts, CR first, lines ended by CR LF (progress lines have no line end):
//   "\rdownload ongoing: %10d bytes"     "\rupload ongoing: %10d bytes"
//   "\rdownload complete:%10d bytes\r\n" "\rupload compelte: %10d bytes\r\n"
//   "\rdownload failed:  %10d bytes\r\n" "\rupload failed:   %10d bytes\r\n"
// A failed line names the bytes moved before the transfer stopped (the
// local file of a download keeps them).
#pragma once
#include <cstdint>
#include <string>

enum class transfer_kind { download, upload };

std::string transfer_progress_line(transfer_kind kind, uint64_t bytes);
std::string transfer_end_line(transfer_kind kind, bool whole, uint64_t bytes);
