#include "app/netif_setup.h"

#include "app/options.h"
#include "netif/vnetif.h"

vhandle netif_file = nullptr;

verr_t vnetif_setup() { return vnetif_setup_on(g_tool_options.interface_name, &netif_file); }
