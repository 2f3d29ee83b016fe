// Writing captured Ethernet frames to a capture file that packet analysers
// open (the classic libpcap file format, link type Ethernet, nanosecond
// time stamps).
//
// A pal_capture_file is owned by whoever opened it and ended with
// pal_capture_file_close (or held in a pal_capture_file_ptr). It has no lock:
// one thread at a time writes to it. Each frame is written and flushed to the
// file at once, so a reader sees every frame written so far, also after the
// writer dies.
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "core/verr.h"

struct pal_capture_file;

// Creates (or empties) the file at path and writes the file header. 0 with
// the handle in *out; VERR_INVAL for a null or empty path or null out;
// VERR_NOMEM; VERR_SYSTEM when the file cannot be created or written (*out
// stays null).
verr_t pal_capture_file_open(const char* path, pal_capture_file** out);

// Appends one whole frame with the current wall-clock time as its time stamp
// and flushes it to the file. 0; VERR_INVAL for a null handle, an empty frame
// or one longer than 65536 bytes; VERR_SYSTEM when the write failed.
verr_t pal_capture_file_write(pal_capture_file* file, std::span<const uint8_t> frame);

// Flushes, closes the file and frees the handle. Null is ignored.
void pal_capture_file_close(pal_capture_file* file);

struct pal_capture_file_closer {
  void operator()(pal_capture_file* file) const noexcept { pal_capture_file_close(file); }
};
using pal_capture_file_ptr = std::unique_ptr<pal_capture_file, pal_capture_file_closer>;
