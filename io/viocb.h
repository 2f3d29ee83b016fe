// I/O control blocks: the record of one asynchronous operation.
//
// The party that starts an operation arms the iocb; whoever finishes it
// completes it with a result; the starter then waits on it, or receives it
// through a completion port or a completion function. One iocb carries one
// operation at a time and is reused once completed. Iocbs are vobjs; those
// made for a pool return to it when their last reference goes.
//
// The starter writes handler, user_data and the buffer fields directly
// (viocb_fields) before arming. lock guards the flags and the result.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

using viocb_fn = verr_t (*)(vhandle iocb);
// A work function: a worker runs it for an iocb posted to its port; the MAC
// engine runs it for every answer of a multi-answer call. a and b carry
// nothing on the worker's path.
using viocb_handler = verr_t (*)(vhandle iocb, void* a, void* b);
using viocb_buf_free = void (*)(void* buf, void* ctx);

struct viocb {
  vhandle lock = nullptr;       // vmutex
  vhandle done = nullptr;       // vcond on lock: viocb_wait sleeps here
  vobj_weakref target;          // what the current operation works on
  vobj_weakref attachment;      // an object the starter hangs on the iocb
  verr_t result = 0;            // of the last completed operation
  uint8_t pending = 0;          // armed and not yet completed
  uint8_t cancelled = 0;        // withdrawn before it was started
  uint8_t started = 0;          // the executor has begun it
  uint8_t cut = 0;              // the starter stopped waiting after the start: end it with what is done
  uint8_t kind = 0;             // a file operation's slot + 1, or the starter's own
  vhandle port = nullptr;       // retained completion port file, or none
  viocb_fn on_complete = nullptr;
  viocb_handler handler = nullptr;
  uint64_t op_arg = 0;          // the file operation's user argument
  void* user_data = nullptr;    // the starter's own data
  void* out_buf = nullptr;      // result buffer; after an open, the new file
  void* in_buf = nullptr;
  void* aux_buf = nullptr;
  viocb_buf_free buf_free = nullptr;  // frees the three buffers as the iocb dies
  void* buf_free_ctx = nullptr;
  uint32_t out_len = UINT32_MAX;  // armed: capacity of out_buf; completed: bytes
  uint32_t in_len = UINT32_MAX;
  int64_t position = -1;        // a call's command, or a seek/truncate position
  // Requests carried to another party (the HTTP client, net/vhttp.h):
  int64_t code = -1;            // a command code sent with the request, -1 none
  uint32_t timeout = UINT32_MAX;  // ticks allowed from submit_tick, UINT32_MAX none
  int64_t submit_tick = 0;      // when the request was queued
  vhandle path = nullptr;       // the request target: one reference, dropped by the carrier or at the end
  vhandle home = nullptr;       // the pool this iocb returns to, or none
  uint32_t waiters = 0;         // callers inside viocb_wait; under lock
  uint8_t dying = 0;            // the destroy waits for the waiters to leave
};

// The iocb's fields, or none for a handle that is not a live iocb.
viocb* viocb_fields(vhandle iocb);
bool viocb_valid(vhandle h);

// A fresh iocb with one reference, or none (-19 or the lock's code).
vhandle viocb_create();
// A fresh iocb whose home is pool (none: like viocb_create).
vhandle viocb_create_home(vhandle pool);
// An iocb from pool (a vqueue of iocb handles) without waiting; when the pool
// is empty a new one whose home is pool. None when the file system cannot be
// initialised or memory runs out.
vhandle viocb_acquire(vhandle pool);
// Arms the iocb for an operation on target run by somebody else. False with
// -57 (not an iocb) or -11 (already pending).
bool viocb_begin(vhandle iocb, vhandle target);
// Arms the iocb for a file operation of the given kind (lock, idle check,
// target, cleared result, pending); op_arg, when given, becomes the user
// value. -57, -11.
verr_t viocb_arm(vhandle iocb, vhandle target, uint8_t kind, const uint64_t* op_arg);
// Completes asynchronously. False with -57.
bool viocb_complete(vhandle iocb, verr_t result);
// The completion step. synchronous: the operation's own caller completes it
// on return (notifies only on success); asynchronous: its executor does
// (notifies unless the result is -14). A second completion is ignored.
void viocb_complete_imp(vhandle iocb, verr_t result, bool synchronous);
// 0 when completed (result stored through out), -1 pending and timeout 0,
// -3 timed out, -16 the caller was asked to stop (the request wakes the
// wait; an operation that completed meanwhile reports its result instead),
// -57. A waiter need not hold a reference: when the iocb dies
// while it waits, the wait returns 0 with the result -14, and the iocb is not
// recycled or freed before the waiter has left.
verr_t viocb_wait(vhandle iocb, uint32_t timeout, verr_t* out);
// Withdraws an armed operation that nobody has started: 0, or -6 when it
// has started.
verr_t viocb_cancel(vhandle iocb);
// For a starter that stops waiting: 0 when nothing had started it (it is
// cancelled, as by viocb_cancel); -6 when it had started: cut is set, and
// an executor that honours it ends the operation at its next step with what
// it has done so far (a transfer with the bytes moved), so the starter
// waits for that completion. -57.
verr_t viocb_withdraw(vhandle iocb);
// For executors taking an iocb from a queue: marks it started. 0, or -10
// when it was cancelled (the executor then fails it with -10).
verr_t viocb_start(vhandle iocb);
// Points attachment at obj (none clears it).
void viocb_attach(vhandle iocb, vhandle obj);
// The attached object with a new reference, or none.
vhandle viocb_attached(vhandle iocb);
// The target with a new reference, or none.
vhandle viocb_target(vhandle iocb);
// Makes port (a port file, or a worker standing for its port; none clears)
// the completion port, keeping a reference. 0 or -57.
verr_t viocb_set_port(vhandle iocb, vhandle port);
// Clears the completion port when it is port; the caller takes over the
// iocb's reference to it. True when it was cleared.
bool viocb_drop_port(vhandle iocb, vhandle port);
// The completion port (no new reference; for comparing), or none.
vhandle viocb_port(vhandle iocb);
