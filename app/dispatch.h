// The running phase of the tool: an exit event, the main worker "main" that
// runs exactly one command, and the end of the process.
#pragma once
#include "core/verr.h"

// Creates the exit event and the main worker, waits until the worker has run
// the command, then ends the process with exit code 0 (standard output
// flushed). Returns only when the event or the worker cannot be created.
int tool_run(void);

// The main worker's function: runs the driver command, or sets up the
// interface and runs the network command; signals the exit event. -1.
verr_t main_worker_fn(void* arg);
