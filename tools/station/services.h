// The station's service functions. The interface calls them on its
// processing thread, one request at a time; they find their rules in the
// configuration installed with station_services_use.
#pragma once
#include "netif/vmac_engine.h"
#include "tools/station/station_config.h"

// Makes cfg the configuration the service functions read. Call it before the
// functions are installed; cfg must outlive the interface.
void station_services_use(const station_config* cfg);

// Services 1..3: looks up the rule for the request's service index and
// command and runs it (download, upload, fixed answer or fixed failure);
// -104 for a command without a rule. Logs the request when verbose.
int32_t station_rule_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                             const uint8_t* request_frame, vnetif* device);

// Service 0 when verbose: the built-in service, with the request logged.
int32_t station_logged_builtin(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                               const uint8_t* request_frame, vnetif* device);
