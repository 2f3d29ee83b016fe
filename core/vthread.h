// Framework threads and their per-thread records.
//
// Every thread the framework starts carries a vthread record, reached through
// thread-local storage: its error slot, its wake and stop requests and the
// lists of locks it holds. The record is a vobj; the running thread owns one
// reference and drops it when it ends.
//
// Any other thread that calls into the framework is given a record of its
// own on first need (vthread_self): an adopted record, marked foreign, so
// that locks lock and waits sleep on every thread. It is released when that
// thread ends, after the thread's C++ thread-local objects are gone: its
// locks are released for it, joiners wake, and the thread's reference is
// dropped (holders of a handle keep the block). The error slot of a thread
// without a record yet is a per-thread value that the adopted record takes
// over, and takes back at the end.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/verr.h"
#include "core/vlist.h"
#include "core/vobj.h"
#include "platform/pal_sync.h"

using vthread_fn = void* (*)(void*);

constexpr uint32_t VTHREAD_WAKE = 0x01000000u;
constexpr uint32_t VTHREAD_STOP_MASK = 0xF0FF0000u;
constexpr uint8_t VTHREAD_PRIORITY_MAX = 31;

struct vthread {
  uint32_t tid = 0;             // system thread id
  bool foreign = false;         // adopted: a thread the framework did not start
  vlist held_mutexes;           // vmutexes the thread owns; touched only by the thread itself
  vlist shared_holds;           // its shared vrwlock entries
  vlist exclusive_holds;        // vrwlocks it holds exclusively
  pal_spin lists_lock;          // guards the two vrwlock lists; taken last, held briefly
  vthread_fn fn = nullptr;
  void* arg = nullptr;
  pal_rlock lock;               // guards flags, result and finished; re-entrant
  pal_cond wake_cond;           // vthread_wait sleeps here
  std::atomic<uint32_t> flags{0};  // VTHREAD_WAKE and stop bits
  verr_t error = 0;             // the thread's error slot
  pal_cond finished_cond;       // vthread_join sleeps here
  void* result = nullptr;
  bool finished = false;
  uint8_t priority = 0;         // 0..31
  uint32_t period = 0;          // ticks, given at creation
  std::atomic<vhandle> sleeps_on{nullptr};  // the vcond a bounded wait sleeps on, woken by a stop request
  char name[32] = {};           // "unknown" when none was given
};

// The record behind a vthread handle, and back.
inline vthread* vthread_record(vhandle h) { return vobj_body<vthread>(h); }
inline vhandle vthread_handle(vthread* t) { return vobj_handle_of(t); }

// The calling thread's record; a thread the framework did not start is given
// one on first call. None only when memory runs out (or the system refuses
// the end hook).
vthread* vthread_self();
// The calling thread's handle (made as vthread_self makes it), or none.
vhandle vthread_current();
// The calling thread's error slot: its record's, or the per-thread value
// that stands in while it has none. Makes no record.
verr_t& vthread_error_slot();
// True when h is a live vthread handle.
bool vthread_valid(vhandle h);

// Starts fn(arg) on a new framework thread. stack_size 0 = system default;
// priority 0..31 (mapped by vthread_priority_level), a larger value is
// taken as VTHREAD_PRIORITY_MAX (time critical); name is cut to 31
// characters ("unknown" when none). When out is given it receives a handle
// with a reference of the caller's own (to be released by the caller); the
// thread's own reference is dropped when it ends. 0, -19, or -23 when the
// system refuses the thread.
verr_t vthread_create(vhandle* out, vthread_fn fn, void* arg, uint32_t stack_size, uint32_t period,
                      uint8_t priority, const char* name);
// Waits until thread t has finished (its function returned and its locks were
// released). 0, -57 invalid, -12 t is the caller, -16 the caller was asked to
// stop while waiting.
verr_t vthread_join(vhandle t);
// The thread's function result once it has finished (none before).
void* vthread_result(vhandle t);
// Index 0..6 (idle .. time critical) for a priority of 0..31.
int vthread_priority_level(uint8_t priority);

// Waits for a wake request of the calling thread. 0 woken (the request is
// consumed), -1 not woken and timeout 0, -3 timed out, -16 stop requested,
// -39 the caller is not a framework thread (an adopted record included).
verr_t vthread_wait(uint32_t timeout);
// Sets thread t's wake request and wakes it. 0 or -57. Any thread may call.
verr_t vthread_wake(vhandle t);
// Sets stop bits (within VTHREAD_STOP_MASK) of thread t and wakes it.
verr_t vthread_request_stop(vhandle t, uint32_t bits);
// True when the calling thread has a stop request (makes no record).
bool vthread_stop_requested();
// Notes the vcond the calling thread is about to sleep on (none once awake),
// so that a stop request signals it instead of the thread polling its stop
// bits. True when the thread has a stop request, looked at after the note:
// a request that this look misses signals cond. False (and nothing noted)
// for a thread without a record.
bool vthread_sleeping_on(vhandle cond);

// Hook run by the first framework thread before its function (system
// start-up). Returns 0 when start-up succeeded; otherwise the next framework
// thread tries again.
verr_t vruntime_boot();
