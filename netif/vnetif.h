// The capture network interface device: one local Ethernet adapter bound
// through the capture library (a kernel filter lets only the protocol's
// frames for this station through), an I/O thread reading the adapter, a
// processing thread, and the MAC service engine, published as the stub
// device "/stub/dev/netif/<name>". Frames to send go through the transmit
// queue and leave in its order, put on the wire by the thread that queued
// them or by the I/O thread; received service frames reach the engine one
// at a time in arrival order, on the I/O thread when nothing older waits,
// else through the receive queue on the processing thread (details in
// netif/vnetif_io.cpp). None is dropped on the way: while the receive queue
// is full, frames wait in the adapter's kernel buffer.
//
// Ownership: the device file's close (the stub node's close slot) destroys
// the device; vnetif_destroy completes calls still waiting with -7. Only the
// file that published the device destroys it when closed; other files opened
// on the same node just go away.
//
// Through the device file:
//   vufs_call(file, command, buf, &len, capacity, user, iocb): one MAC service
//     request. The iocb is required; its user_data points to a vmac_request
//     (non-zero dst_mac, service_index below 4, else -57) that stays valid
//     for the whole call. buf holds len input bytes and receives the answer
//     (at most capacity bytes); the answer's length lands in the iocb's
//     out_len and its result in the iocb's result. Pending (-1) until the
//     answer comes, or completed at once with 0 when no_reply is set.
//   vufs_getopt / vufs_setopt(file, option, buf, &len): the options below.
//     A service function is set by writing the 8 bytes of a vmac_service_fn
//     to VNETIF_OPT_SVCFUNC0 + index, a key by writing 16 bytes to
//     VNETIF_OPT_SVCKEY0 + index. An option number with VUFS_OPT_NAME set
//     reads the option's name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/fsstub.h"
#include "netif/vmac_engine.h"

// Option numbers of the device file (vufs_getopt / vufs_setopt).
constexpr uint32_t VNETIF_OPT_CTRL_BLOCK = 0;      // read: the vnetif* (8 bytes)
constexpr uint32_t VNETIF_OPT_INPUT_QUEUE = 2;     // read: the receive vqueue handle
constexpr uint32_t VNETIF_OPT_OUTPUT_QUEUE = 3;    // read: the transmit vqueue handle
constexpr uint32_t VNETIF_OPT_MAC = 8;             // read: 6 bytes
constexpr uint32_t VNETIF_OPT_SVCFUNC0 = 9;        // .. 12: vmac_service_fn, 8 bytes
constexpr uint32_t VNETIF_OPT_SVCKEY0 = 13;        // .. 16: 16-byte key
constexpr uint32_t VNETIF_OPT_COUNT = 20;
constexpr uint32_t VNETIF_SERVICES = 4;
constexpr uint32_t VNETIF_SLOTS = 8;

constexpr uint32_t VNETIF_CALL_CAPACITY = 1152;
constexpr uint32_t VNETIF_QUEUE_LENGTH = 128;
constexpr size_t VNETIF_PATH_SIZE = 64;

// One element of the transmit and receive queues: a malloc'ed frame buffer
// and the frame's length (16 bytes). A receive element with no buffer stops
// the processing loop.
struct vnetif_frame {
  uint8_t* buffer;
  uint64_t length;
};
static_assert(sizeof(vnetif_frame) == 16);

// Creates the device on the adapter called ifname (empty or null: the first
// Ethernet adapter that is up, has a 6-byte address and opens) and starts
// its threads "pcap netif data io" and "pcap netif data proc". 0 with the
// device in *out; -19; -27 when no adapter matches and opens; or a queue or
// worker error. Call it from a framework thread.
verr_t vnetif_create(const char* ifname, vnetif** out);
// A device with the given MAC and no adapter and no threads: frames reach it
// only through vnetif_inject (or vmac_receive) on the caller's thread, and
// what it sends stays in its transmit queue for vnetif_take_output. For tests
// and the frame fuzzer. 0, -57, -19 or a queue error.
verr_t vnetif_create_offline(const uint8_t mac[6], vnetif** out);
// Stops both threads, completes waiting calls with -7, frees everything.
// Null is ignored. Not from the device's own threads.
void vnetif_destroy(vnetif* device);

// Builds the node path "/stub/dev/netif/<ifname>" ("." for an empty or null
// name) into out, cut to 63 characters.
void vnetif_node_path(const char* ifname, char (&out)[VNETIF_PATH_SIZE]);
// Publishes device as the node of ifname: opens the node path with mode
// 0x177 (creating it) and installs the device's operations. 0 with the open
// device file in *file_out; else the error, with the file closed and the
// device destroyed.
verr_t vnetif_publish(vnetif* device, const char* ifname, vhandle* file_out);
// vnetif_create then vnetif_publish. 0 with the open device file in
// *file_out, else an error with nothing left open.
verr_t vnetif_setup_on(const char* ifname, vhandle* file_out);
// The operations table that vnetif_publish installs (user data: device).
vufs_devops vnetif_devops(vnetif* device);

// The device's own MAC.
const uint8_t* vnetif_mac(const vnetif* device);

// A recorder of the frames that pass the adapter: `record` is called with
// every service frame the I/O thread takes from the adapter (type bytes
// AB 10, at least 14 bytes, before any other check) and every frame put on
// the wire, right after the frame passed, on the thread that took or sent it
// (the I/O thread, or a caller sending its own frame): calls may overlap. It
// must not block for long or call back into the device. The record is the caller's
// and must stay valid until it is replaced or the device is destroyed.
struct vnetif_recorder {
  void (*record)(void* user, std::span<const uint8_t> frame);
  void* user;
};
// Installs recorder (null: none) for the frames that pass from now on.
// -57 for a null device.
verr_t vnetif_set_recorder(vnetif* device, const vnetif_recorder* recorder);

// What the I/O thread does with a captured frame, done on the calling thread
// and followed at once by the processing step: a frame of at least 14 bytes
// with the type bytes AB 10 is copied into a buffer of max(length, 1200)
// bytes and given to the engine. For offline devices (with threads, frames
// come from the adapter). 0 when the frame reached the engine, -57 when it
// was not a service frame, -19.
verr_t vnetif_inject(vnetif* device, const uint8_t* frame, size_t length);
// Takes the oldest frame of the transmit queue, waiting up to timeout ticks:
// 0 with a malloc'ed buffer (the caller frees it) and its length; -1 empty
// with timeout 0; -3 timed out. For offline devices.
verr_t vnetif_take_output(vnetif* device, uint8_t** frame, uint32_t* length, uint32_t timeout);
