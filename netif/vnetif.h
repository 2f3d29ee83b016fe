// The capture network interface device: one local Ethernet adapter bound
// through the capture library, an I/O thread moving frames between the
// adapter and two queues, a processing thread handing received service
// frames to the MAC service engine, published as the stub device
// "/stub/dev/netif/<name>".
//
// Ownership: the device file's close (the stub node's close slot) destroys
// the device; vnetif_destroy completes calls still waiting with -7.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "netif/vmac_engine.h"

// Option numbers of the device file (vufs_getopt / vufs_setopt).
constexpr uint32_t VNETIF_OPT_CTRL_BLOCK = 0;
constexpr uint32_t VNETIF_OPT_INPUT_QUEUE = 2;
constexpr uint32_t VNETIF_OPT_OUTPUT_QUEUE = 3;
constexpr uint32_t VNETIF_OPT_MAC = 8;
constexpr uint32_t VNETIF_OPT_SVCFUNC0 = 9;   // .. 12
constexpr uint32_t VNETIF_OPT_SVCKEY0 = 13;   // .. 16
constexpr uint32_t VNETIF_OPT_COUNT = 20;

constexpr uint32_t VNETIF_CALL_CAPACITY = 1152;

// Creates the device on the adapter called ifname (empty: the first Ethernet
// adapter that is up, has a 6-byte address and opens). 0, -19, -27 no adapter,
// or a queue or worker error.
verr_t vnetif_create(const char* ifname, vnetif** out);
// Stops both threads, completes waiting calls with -7, frees everything.
void vnetif_destroy(vnetif* device);
// Creates the device on ifname, opens its node "/stub/dev/netif/<ifname>"
// ("." for an empty name) with mode 0x177 and installs its operations. 0
// with the open device file in file_out, else an error with nothing left open.
verr_t vnetif_setup_on(const char* ifname, vhandle* file_out);
// The device's own MAC.
const uint8_t* vnetif_mac(const vnetif* device);
