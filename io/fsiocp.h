// Completion ports as files: the file-system type "fsiocp", mounted at
// "/sys/iocp/" by the built-in type registration (fsiocp_register).
//
// A port is a queue of iocbs plus a weak reference to the worker bound to it.
// Writing an iocb handle (8 bytes) or a list head of iocb member links (16
// bytes) queues them, each with a reference of the queue's own, and wakes the
// bound worker's main thread. Reading takes them out again: 8 bytes give the
// oldest iocb's handle, 16 bytes (an empty vlist head) receive every queued
// iocb in arrival order; the reader then owns the queue's references.
//
// Read's user argument, when given, points to a uint32_t tick time-out (else
// the port's read timeout applies); write's points to a uint8_t option byte
// (1, the default: a bounded put that respects the capacity; 0: unbounded).
//
// Names: one path component. A name beginning with '.' opens a new anonymous
// port at each open with VUFS_CREATE; it is never found by name and dies with
// its last file. A named port is found again by name (A..Z folded) and stays
// until it is removed. Removing a named port drops the list's reference and
// unlinks it, so it is no longer found and a second remove changes nothing.
// Opening the empty name lists the ports ("." for anonymous ones).
#pragma once
#include <cstdint>

#define VIOCP_PREFIX "/sys/iocp/"

// Port control values (vufs_getopt / vufs_setopt codes).
constexpr uint32_t VIOCP_OPT_WORKER = 0;        // bound vworker, 8 bytes (get: new reference or 0)
constexpr uint32_t VIOCP_OPT_READ_TIMEOUT = 1;  // ticks, 4 bytes
constexpr uint32_t VIOCP_OPT_PAUSED = 2;        // 1 byte; clearing wakes waiting readers
constexpr uint32_t VIOCP_OPT_CLOSED = 3;        // 1 byte; writes fail with -6 while set
constexpr uint32_t VIOCP_OPT_PENDING = 4;       // number of queued iocbs, 4 bytes, get only
constexpr uint32_t VIOCP_OPT_CAPACITY = 5;      // bounded-put limit, 4 bytes

// Write option byte values.
constexpr uint8_t VIOCP_PUT_UNBOUNDED = 0;
constexpr uint8_t VIOCP_PUT_BOUNDED = 1;
