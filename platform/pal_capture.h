// Raw Ethernet frames on one local adapter.
//
// A pal_capture is one open adapter of the packet-capture library: whole
// frames as long as the link carries (up to 65536 bytes), not promiscuous,
// each frame delivered as soon as it arrives, a kernel buffer of 8 MiB for
// frames not yet read (thousands of frames on an Ethernet link), only frames
// coming in (what this host sends is not captured again), and reads that
// never block. The caller owns the handle and ends it
// with pal_capture_close, or holds it in a pal_capture_ptr. One thread at a
// time receives and one thread at a time sends; a send may run on another
// thread while a receive runs (sending is one system call on the handle's
// socket and touches nothing the receive changes).
#pragma once
#include <cstdint>
#include <memory>
#include <span>

#include "core/verr.h"

struct pal_capture;

// Opens the adapter with the system name `name` (a network interface name).
// On success stores the handle in *out and returns 0; else leaves *out null
// and returns VERR_INVAL (no name or out) or VERR_SYSTEM (the adapter does not
// exist, cannot be opened, or is not an Ethernet link).
verr_t pal_capture_open(const char* name, pal_capture** out);

// Takes the next received frame without waiting. Returns 1 with *frame set to
// the whole frame (valid until the next call on cap or its close), 0 when no
// frame is waiting, VERR_INVAL for a null argument, VERR_SYSTEM when the
// adapter failed. A frame that arrived cut (longer than the link's MTU when
// the handle opened) is passed over.
verr_t pal_capture_next(pal_capture* cap, std::span<const uint8_t>* frame);

// Puts one whole frame (destination, source, type, payload; no checksum) on
// the wire. 0, VERR_INVAL for a null handle or an empty frame, VERR_SYSTEM
// when the adapter refused it.
verr_t pal_capture_send(pal_capture* cap, std::span<const uint8_t> frame);

// Lets only frames through that have the type bytes type[0], type[1] at
// offset 12, are at least min_length bytes long, come from an individual
// (non-group) source address and are addressed to mac or to a group
// address; everything else is dropped in the kernel and never reaches this
// process (frames that were already waiting may still come). 0;
// VERR_INVAL for a null argument; VERR_SYSTEM when the system refuses the
// filter (the handle then still delivers every frame).
verr_t pal_capture_accept_only(pal_capture* cap, const uint8_t type[2], const uint8_t mac[6], uint32_t min_length);

// A descriptor that polls readable while frames may be waiting, for an I/O
// loop to wait on; -1 when cap is null or the adapter has none. It belongs to
// the handle: the caller does not close it.
int pal_capture_fd(const pal_capture* cap);

// Closes the adapter and frees the handle. Null is ignored.
void pal_capture_close(pal_capture* cap);

struct pal_capture_closer {
  void operator()(pal_capture* cap) const noexcept { pal_capture_close(cap); }
};
// Owning handle that closes the adapter when it goes.
using pal_capture_ptr = std::unique_ptr<pal_capture, pal_capture_closer>;
