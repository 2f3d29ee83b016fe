/*
 * Lists the system's network interfaces through getifaddrs, keeping one record per interface built
 * from its link-layer (AF_PACKET) entry. It then picks one of them to open for capture.
 * pal_adapters_choose takes the list and passes it to pal_adapters_pick. The try_open callback
 * there really opens the capture, so the first candidate that opens wins. IfaddrsList frees the
 * getifaddrs list on every return path.
 */
#include "platform/pal_adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

struct IfaddrsList {
  ifaddrs* head = nullptr;
  ~IfaddrsList() {
    if (head != nullptr) freeifaddrs(head);
  }
};

// Every interface has one link-layer entry in the list; address entries of
// other families follow later and add nothing here.
pal_adapter adapter_of(const ifaddrs& entry) {
  pal_adapter a;
  a.name = entry.ifa_name;
  // Reading the entry as sockaddr_ll is valid only because the caller passes AF_PACKET entries
  // alone.
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
  a.mac_len = ll->sll_halen;
  // The copy is bounded by the 6-byte array, while mac_len keeps the full hardware length; a
  // longer address is cut.
  std::memcpy(a.mac, ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof a.mac));
  a.ethernet = ll->sll_hatype == ARPHRD_ETHER;
  a.running = (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_RUNNING) != 0;
  return a;
}

}  // namespace

verr_t pal_adapters_list(std::vector<pal_adapter>* out) {
  if (out == nullptr) return VERR_INVAL;
  out->clear();
  IfaddrsList list;
  if (getifaddrs(&list.head) != 0) return VERR_SYSTEM;
  for (const ifaddrs* e = list.head; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET || e->ifa_name == nullptr) continue;
    // A name already recorded is skipped, so a second AF_PACKET entry for one interface adds no
    // duplicate.
    const bool seen = std::any_of(out->begin(), out->end(), [&](const pal_adapter& a) { return a.name == e->ifa_name; });
    if (!seen) out->push_back(adapter_of(*e));
  }
  return 0;
}

int pal_adapters_pick(std::span<const pal_adapter> adapters, const char* name,
                      const std::function<bool(const pal_adapter&)>& try_open) {
  const bool any = name == nullptr || name[0] == '\0';
  for (size_t i = 0; i < adapters.size(); ++i) {
    const pal_adapter& a = adapters[i];
    // With a name given, the test is exact string equality only; type, address length and state
    // are not checked.
    const bool candidate = any ? (a.ethernet && a.mac_len == 6 && a.running) : a.name == name;
    if (candidate && try_open(a)) return static_cast<int>(i);
  }
  return -1;
}

verr_t pal_adapters_choose(const char* name, pal_adapter* chosen, pal_capture** cap) {
  if (chosen == nullptr || cap == nullptr) return VERR_INVAL;
  *cap = nullptr;
  std::vector<pal_adapter> adapters;
  if (pal_adapters_list(&adapters) != 0) return VERR_SYSTEM;
  pal_capture* opened = nullptr;
  // opened holds the handle from the successful try, the one whose index is returned.
  const int index = pal_adapters_pick(adapters, name, [&](const pal_adapter& a) {
    return pal_capture_open(a.name.c_str(), &opened) == 0;
  });
  if (index < 0) return VERR_NOTFOUND;
  *chosen = adapters[static_cast<size_t>(index)];
  *cap = opened;
  return 0;
}
