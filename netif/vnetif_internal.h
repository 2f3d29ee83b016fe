// The device record shared by the capture device and the MAC service engine.
// Not for use outside netif/.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/vobj.h"
#include "netif/vnetif.h"
#include "platform/pal_capture.h"
#include "platform/pal_event.h"

// A service key: two words so that the processing thread can read a key that
// an option write changes without tearing a word.
struct vnetif_key {
  std::atomic<uint64_t> word[2];
};

struct vnetif {
  vhandle tx_queue = nullptr;  // vqueue of vnetif_frame: frames to send
  vhandle rx_queue = nullptr;  // vqueue of vnetif_frame: received service frames
  std::atomic<vmac_service_fn> service_fn[VNETIF_SERVICES] = {};
  std::atomic<vnetif_key*> service_key[VNETIF_SERVICES] = {};  // none until first set
  vobj_weakref slots[VNETIF_SLOTS];  // iocbs of calls awaiting answers
  std::mutex slot_lock;              // choosing, claiming and emptying slots
  vhandle io_worker = nullptr;
  vhandle proc_worker = nullptr;
  pal_capture* pcap = nullptr;  // none for an offline device
  pal_event* tx_wake = nullptr; // set when a queued frame waits for the I/O loop to send it
  std::mutex tx_lock;           // held by whoever takes frames out of tx_queue and sends them
  std::mutex engine_lock;       // held by whoever gives a received frame to the engine
  std::atomic<uint32_t> rx_pending{0};  // frames put into rx_queue and not yet through the engine
  std::atomic<bool> rx_held_back{false};  // the I/O loop waits for room in rx_queue
  // Counts frames handed to the adapter. Raised (release) before each send
  // and read (acquire) before each received frame goes to the engine: what a
  // sender did before its request left (building it from the caller's
  // buffer) is then ordered before the engine's handling of the answer,
  // which writes into that buffer, also when the two run on threads that
  // share no lock.
  std::atomic<uint64_t> tx_count{0};
  uint8_t mac[6] = {};
  std::atomic<bool> stopping{false};
  std::atomic<vhandle> file{nullptr};  // the file that published the device
  std::atomic<const vnetif_recorder*> recorder{nullptr};  // read by the I/O thread
};

// Puts a frame into the transmit queue without waiting, then sends what the
// queue holds on the calling thread when no other thread is sending, else
// wakes the I/O loop to do it. 0; -1 full; -6 closed; -57. On failure the
// caller still owns frame.
verr_t vnetif_output(vnetif* d, uint8_t* frame, uint32_t length);

// The processing step for one received element: frees what is not a service
// frame or what the engine does not take.
void vnetif_process(vnetif* d, const vnetif_frame& element);

// The I/O and processing loops (worker main functions; both return -1).
verr_t vnetif_io_loop(void* device);
verr_t vnetif_proc_loop(void* device);
