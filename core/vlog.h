// Diagnostic log lines.
//
// Two process-wide values gate logging: the log level (callers log a message
// of level L only when vlog_level >= L) and the sink, which owns a fixed
// pool of line records and a list of finished lines. Both start empty, and
// the tool sets neither, so it produces no line. A line is
// "YYYY-MM-DD hh:mm:ss.uuuuuu MM L text\r\n", at most 200 bytes; the text is
// cut to 166 bytes with "..." in its last three.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/verr.h"
#include "core/vlist.h"

constexpr uint32_t VLOG_LINE_MAX = 200;
constexpr uint32_t VLOG_TEXT_MAX = 166;

struct vlog_line {
  vlist link;
  uint8_t flag;
  uint8_t level;
  uint16_t length;
  char text[VLOG_LINE_MAX];
};

// The log level; 0 at start.
extern std::atomic<uint8_t> vlog_level;

// Formats one line and queues it at the sink. Dropped when module has bit
// 0x80, level is above 6, fmt is none, no sink is installed or its pool is
// empty.
void vlog_print(uint8_t module, uint8_t flag, uint8_t level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Installs a sink with a pool of pool_size lines (replacing none). 0, -11
// when one is installed, -19.
verr_t vlog_sink_install(uint32_t pool_size);
// Takes the oldest finished line into out. False when there is none.
bool vlog_sink_take(vlog_line* out);
// Removes the sink and its lines.
void vlog_sink_remove();
