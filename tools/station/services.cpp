/*
 * Implements the station's service functions. station_rule_service finds the configured rule from
 * the service index in the request frame and the command, runs it, and answers
 * VMAC_ERR_BAD_COMMAND when no rule matches. station_logged_builtin wraps vmac_builtin_service and
 * logs each call. Both read the configuration pointer set by station_services_use. Both log
 * through log_request, which decodes the request frame's header.
 */
#include "tools/station/services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "netif/vmac_frame.h"
#include "tools/station/file_service.h"

namespace {

// Null until station_services_use runs; station_rule_service answers VERR_INVAL while it is null.
const station_config* g_config = nullptr;

const char* action_name(station_action a) {
  switch (a) {
    case station_action::download: return "download";
    case station_action::upload: return "upload";
    case station_action::answer: return "answer";
    case station_action::fail: return "fail";
  }
  return "?";
}

// "wiredial-station: 02:00:00:00:00:01 svc 1 cmd 3 seq 7 len 12: <what> -> result R"
void log_request(const uint8_t* frame, uint32_t in_len, const char* what, int32_t result) {
  // Only the first VMAC_HEADER_SIZE bytes of the frame are decoded.
  const vmac_header h = vmac_header_read(std::span<const uint8_t>(frame, VMAC_HEADER_SIZE));
  std::fprintf(stderr,
               "wiredial-station: %02x:%02x:%02x:%02x:%02x:%02x svc %u cmd %u seq %u len %u%s: %s -> result %d\n",
               h.src_mac[0], h.src_mac[1], h.src_mac[2], h.src_mac[3], h.src_mac[4], h.src_mac[5],
               h.service_index, h.command, h.sequence, in_len, h.no_reply ? " no-reply" : "", what, result);
}

}  // namespace

void station_services_use(const station_config* cfg) { g_config = cfg; }

int32_t station_rule_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                             const uint8_t* request_frame, vnetif*) {
  const station_config* cfg = g_config;
  if (!cfg || !request_frame || !data || !length) return VERR_INVAL;
  // The service index is a little-endian 16-bit value at byte 14 of the request frame.
  const uint16_t service = vmac_load_le16(request_frame + 14);
  // Saved before the action runs, since download, upload and answer overwrite *length with the
  // reply length, and the log shows the request's length.
  const uint32_t in_len = *length;
  const station_rule* rule = cfg->find(service, command);
  int32_t rc = 0;
  // Filled only by the download and upload actions, and the log reads it only for those.
  chunk_note note;
  if (!rule) {
    rc = VMAC_ERR_BAD_COMMAND;
  } else {
    switch (rule->action) {
      case station_action::download:
        rc = station_download_chunk(rule->path, cfg->quirks, data, length, capacity, &note);
        break;
      case station_action::upload:
        rc = station_upload_chunk(rule->path, cfg->max_upload, cfg->quirks, data, length, capacity, &note);
        break;
      case station_action::answer: {
        // Text longer than capacity is cut without an error: with a 1152-byte text and a capacity
        // of 1024, the answer is 1024 bytes with result 0.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(rule->text.size()), capacity);
        std::memcpy(data, rule->text.data(), n);
        *length = n;
        break;
      }
      case station_action::fail:
        // The parser refuses a zero code, so this always returns a non-zero result.
        rc = rule->code;
        break;
    }
  }
  if (cfg->verbose) {
    char what[160];
    if (!rule)
      std::snprintf(what, sizeof what, "no rule");
    else if (rule->action == station_action::download || rule->action == station_action::upload)
      std::snprintf(what, sizeof what, "%s %s offset %u length %u moved %u", action_name(rule->action),
                    rule->path.c_str(), note.offset, note.length, note.moved);
    else
      std::snprintf(what, sizeof what, "%s", action_name(rule->action));
    log_request(request_frame, in_len, what, rc);
  }
  return rc;
}

int32_t station_logged_builtin(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                               const uint8_t* request_frame, vnetif* device) {
  // With a null length the log shows 0, but the built-in still receives the null pointer.
  const uint32_t in_len = length ? *length : 0;
  const int32_t rc = vmac_builtin_service(command, data, length, capacity, request_frame, device);
  // The wrapper logs unconditionally because main installs it only when verbose is set.
  if (request_frame) log_request(request_frame, in_len, "built-in", rc);
  return rc;
}
