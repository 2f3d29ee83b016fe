// Websocket hooks of the connection machinery: a stand-in that refuses
// websocket connections until framing is in place.
#include "net/vhttp_ws.h"

#include "net/vhttp_internal.h"

vhandle vhttp_ws_create(const char*, bool, const char*, vhandle, const char* const*, size_t, const char*) {
  verr_set(VERR_NOTSUP);
  return nullptr;
}

verr_t vhttp_ws_start_upgrade(vhttp_conn*) { return VERR_NOTSUP; }

int32_t vhttp_ws_upgrade_lines(vhttp_conn*, char*, size_t) { return VERR_NOTSUP; }

verr_t vhttp_ws_pump(vhttp_conn*) { return VERR_NOTSUP; }

void vhttp_ws_finish(vhttp_conn* c) {
  vobj_release(c->ws.consumer);
  c->ws.consumer = nullptr;
  vobj_release(c->ws.path);
  c->ws.path = nullptr;
}
