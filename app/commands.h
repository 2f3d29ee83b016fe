// The network commands: a single service call or a discovery, and the
// chunked download and upload of a file. Each runs once on the main worker's
// thread against netif_file, builds its call descriptor from g_tool_options
// and prints every result and failure to standard output.
#pragma once
#include "core/verr.h"
#include "core/vobj.h"

// Single call (unicast target) or discovery (group target).
void cmd_call();
// Downloads the station's file into /host/<parameter>.
void cmd_download();
// Uploads /host/<parameter> to the station.
void cmd_upload();
// The handler of a discovery call: prints one answer and counts it. 0.
verr_t print_answer(vhandle iocb, void* a, void* b);

// Transfer constants.
constexpr uint32_t CHUNK_SIZE = 1024;
constexpr uint32_t CHUNK_HEADER = 8;
constexpr uint32_t CHUNK_CAPACITY = CHUNK_HEADER + CHUNK_SIZE;  // 1032
constexpr uint32_t CHUNK_WAIT = 10000;                          // ticks: 1 s
constexpr uint32_t CALL_WAIT = 30000;                           // ticks: 3 s

// The bytes a transfer can reach: chunk offsets are 32-bit. A download
// stops there as a failure (a station that never sends a short chunk cannot
// keep it going for ever), and so does an upload of a larger local file.
// Tests lower it to reach it quickly.
constexpr uint64_t TRANSFER_SPAN = uint64_t{1} << 32;
extern uint64_t g_transfer_span;
