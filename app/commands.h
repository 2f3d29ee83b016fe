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
