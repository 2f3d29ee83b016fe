// The local network adapters and the choice of the one to open.
//
// An adapter is a network interface of the system. Its interface name is both
// the name a user matches it by and the name the capture layer opens. Lists
// are plain values owned by the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/verr.h"
#include "platform/pal_capture.h"

struct pal_adapter {
  std::string name;       // interface name
  uint8_t mac[6] = {};    // hardware address, zero-filled past mac_len
  uint8_t mac_len = 0;    // length of the hardware address (6 for Ethernet)
  bool ethernet = false;  // an Ethernet link
  bool running = false;   // administratively up and with its link running
};

// Fills *out with the system's adapters in the system's order. 0, VERR_INVAL
// for a null out, VERR_SYSTEM when the system gives no list.
verr_t pal_adapters_list(std::vector<pal_adapter>* out);

// The choice among listed adapters. With an empty name (or null) the
// candidates are the Ethernet adapters with a 6-byte address that are
// running; otherwise the adapters whose name equals name exactly (case
// matters). Candidates are tried in list order with try_open until it
// returns true. The index of that adapter, or -1 when none opened.
int pal_adapters_pick(std::span<const pal_adapter> adapters, const char* name,
                      const std::function<bool(const pal_adapter&)>& try_open);

// Lists the adapters, picks one as pal_adapters_pick does and opens it with
// pal_capture_open. On success stores the adapter in *chosen and the open
// capture in *cap and returns 0. VERR_INVAL for null outputs, VERR_SYSTEM when
// there is no adapter list, VERR_NOTFOUND when no adapter matched and opened;
// *cap is then null.
verr_t pal_adapters_choose(const char* name, pal_adapter* chosen, pal_capture** cap);
