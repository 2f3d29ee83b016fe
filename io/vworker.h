// Workers: a completion port (a file under "/sys/iocp/") plus a main thread
// that runs the worker's main function once and then, for the life of the
// worker, runs the handlers of the iocbs that arrive on the port, in arrival
// order, sleeping when there is nothing to do.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

using vworker_main_fn = verr_t (*)(void* arg);

// Creates and starts a worker whose port is "/sys/iocp/.<name>" and whose
// thread is "<name>.mainthd". A handle with one reference, or none (error
// slot: -19, -23, -57 or the port file system's code).
vhandle vworker_create(vworker_main_fn main, void* arg, const char* name);
bool vworker_valid(vhandle h);
// The worker's port file without a new reference; none and -57 when w is
// not a worker.
vhandle vworker_port(vhandle w);
// The worker's main thread with a new reference, or none.
vhandle vworker_thread(vhandle w);
// Writes the iocb to the worker's port (option: 1 bounded put, 0 not). 0 when
// taken; otherwise the error slot's code (-98 for 0).
verr_t vworker_post(vhandle w, vhandle iocb, uint8_t option);
// Runs one iocb's handler and completes it unless the handler keeps it
// (returns 1). Returns the handler's result (-43 without handler).
verr_t vworker_handle_iocb(vhandle iocb);
// Stops the worker's thread (joining it unless called from it) and handles
// what is left on its port on the calling thread.
verr_t vworker_stop(vhandle w);
