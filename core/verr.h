// Error codes and the per-thread error slot.
//
// Every operation reports failure with one signed 32-bit code: 0 success,
// negative failure, and VERR_IDENTIFY (1) for an asynchronous handler that
// keeps its iocb. Code-returning operations return the code. Value-returning
// operations (a handle, a truth value) store the code with verr_set() and
// return none/false; a caller converting such a failure reads verr_get() and
// uses verr_code_or_unspecified() so that 0 becomes VERR_UNSPECIFIED.
//
// The slot lives in the calling thread's vthread record; a thread the
// framework did not start uses a thread-local value until it is given a
// record (which takes the value over, see vthread_self).
#pragma once
#include <cstdint>

using verr_t = int32_t;

constexpr verr_t VERR_IDENTIFY = 1;
constexpr verr_t VERR_OK = 0;
constexpr verr_t VERR_PENDING = -1;
constexpr verr_t VERR_TIMEOUT = -3;
constexpr verr_t VERR_GONE = -5;
constexpr verr_t VERR_CLOSED = -6;
constexpr verr_t VERR_DOWN = -7;
constexpr verr_t VERR_CANCELED = -10;
constexpr verr_t VERR_BUSY = -11;
constexpr verr_t VERR_DEADLOCK = -12;
constexpr verr_t VERR_ABANDONED = -14;
constexpr verr_t VERR_INTERRUPTED = -16;
constexpr verr_t VERR_ISDIR = -17;
constexpr verr_t VERR_EXISTS = -18;
constexpr verr_t VERR_NOMEM = -19;
constexpr verr_t VERR_TOOSMALL = -20;
constexpr verr_t VERR_FULL = -22;
constexpr verr_t VERR_SYSTEM = -23;
constexpr verr_t VERR_IO = -24;
constexpr verr_t VERR_RANGE = -25;
constexpr verr_t VERR_NOTOWNER = -26;
constexpr verr_t VERR_NOTFOUND = -27;
constexpr verr_t VERR_SHUTDOWN = -29;
constexpr verr_t VERR_NOSERVICE = -30;
constexpr verr_t VERR_NOTEMPTY = -33;
constexpr verr_t VERR_NOTMODIFIED = -35;
constexpr verr_t VERR_UNAVAILABLE = -37;
constexpr verr_t VERR_NOCONN = -38;
constexpr verr_t VERR_ACCESS = -39;
constexpr verr_t VERR_NOTSUP = -40;
constexpr verr_t VERR_NOTOPEN = -41;
constexpr verr_t VERR_NOHANDLER = -43;
constexpr verr_t VERR_BADNAME = -46;
constexpr verr_t VERR_NAMETOOLONG = -47;
constexpr verr_t VERR_BADSTATE = -49;
constexpr verr_t VERR_NOTALLOWED = -52;
constexpr verr_t VERR_NOMOUNT = -53;
constexpr verr_t VERR_BADADDR = -54;
constexpr verr_t VERR_BADOP = -56;
constexpr verr_t VERR_INVAL = -57;
constexpr verr_t VERR_UNSPECIFIED = -98;
constexpr verr_t VERR_PROTOCOL = -99;

// Stores code in the calling thread's error slot.
void verr_set(verr_t code);
// The calling thread's error slot.
verr_t verr_get();
// The slot's code for a failed value-returning call: never 0 (-98 instead).
verr_t verr_last_failure();
// 0 stays 0 only for callers that know success; a failure code of 0 is -98.
constexpr verr_t verr_code_or_unspecified(verr_t code) { return code == 0 ? VERR_UNSPECIFIED : code; }

// Folding of outside statuses into the code table.
// Standard library file calls: ENOENT -> -27, ENOTEMPTY -> -33, else -23.
verr_t verr_from_errno(int err);
// Positive storage statuses (FAT results, SQLite codes): 0 -> 0, FAT "no file"
// and "no path" (4, 5) -> -27 when fat is set, other s -> -100 - s.
verr_t verr_from_storage(int status, bool fat);
// Negative littlefs statuses: -2 -> -27, other e -> e - 100.
verr_t verr_from_littlefs(int status);
// HTTP statuses of 300 and above; below 300 gives 0.
verr_t verr_from_http(int status);
