// The HTTP client of the process: its record, start and stop, the ticker
// that wakes connections whose time-outs, connects or reconnects are due
// (and otherwise sleeps),
// and vhttp_conn_get, which finds or makes the shared connection for a URL.
//
// The process slot holds one reference on the client record, each
// connection another; vhttp_client_stop empties the slot and stops the
// ticker, the record goes with the last connection.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/vruntime.h"
#include "core/vthread.h"
#include "io/vworker.h"
#include "net/vhttp_internal.h"

namespace {

constexpr int64_t kConnectPoll = 100;  // ticks (10 ms) between looks at a connect under way
constexpr uint8_t kTickerPriority = 16;
constexpr uint32_t kTickerStop = 0x10000;  // a stop bit of VTHREAD_STOP_MASK

std::mutex g_lock;          // guards g_client
vhandle g_client = nullptr;  // the client record, or none

void client_destroy(vhandle h) {
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(h);
  vobj_release(rec->worker);
  vobj_free<vhttp_client_rec>(h);
}

// Whether the ticker should wake c now; *next becomes the earlier of itself
// and the tick at which c will want it next. Reads only the connection's
// atomics.
bool wants_kick(vhttp_conn* c, int64_t now, int64_t* next) {
  auto due_at = [next](int64_t tick) { *next = std::min(*next, tick); };
  const uint8_t state = c->state.load(std::memory_order_acquire);
  if (state == VHTTP_RESOLVING || state == VHTTP_CONNECTING) {
    due_at(now + kConnectPoll);
    return true;
  }
  const bool busy = c->outstanding.load(std::memory_order_acquire) > 0;
  if (state == VHTTP_IDLE && (busy || c->websocket || c->waiters.load(std::memory_order_acquire) > 0)) {
    const int64_t reconnect = c->close_tick.load(std::memory_order_acquire) + VHTTP_RECONNECT_TICKS;
    if (now < reconnect) {
      due_at(reconnect);
    } else {
      // A connection that stays idle after the kick (a websocket closed
      // until its owner reconnects) is looked at again after a pause.
      due_at(now + VHTTP_RECONNECT_TICKS);
      return true;
    }
  }
  if (busy) {
    const int64_t scan = c->last_tick_kick.load(std::memory_order_relaxed) + VHTTP_TIMEOUT_SCAN_TICKS;
    if (now < scan) {
      due_at(scan);
    } else {
      c->last_tick_kick.store(now, std::memory_order_relaxed);
      due_at(now + VHTTP_TIMEOUT_SCAN_TICKS);
      return true;
    }
  }
  return false;
}

// Sleeps until the earliest tick a connection wants, or until
// vhttp_ticker_wake says that one changed what it wants; with nothing due it
// sleeps without limit.
void* ticker_main(void* arg) {
  auto* rec = static_cast<vhttp_client_rec*>(arg);
  std::vector<vhandle> due;
  for (;;) {
    const int64_t now = vtick();
    int64_t next = INT64_MAX;
    {
      std::lock_guard g(rec->lock);
      for (vlist* p = rec->conns.next; p != &rec->conns; p = p->next) {
        vhttp_conn* c = vlist_entry(p, &vhttp_conn::link);
        const vhandle h = vhttp_conn_handle(c);
        if (wants_kick(c, now, &next) && vobj_retain(h)) due.push_back(h);
      }
    }
    for (vhandle h : due) {
      vhttp_kick(h);
      vobj_release(h);
    }
    due.clear();
    uint32_t wait = VTIMEOUT_INFINITE;
    if (next != INT64_MAX) {
      const int64_t left = next - vtick();
      wait = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, VTIMEOUT_INFINITE - 1));
    }
    if (vthread_wait(wait) == VERR_INTERRUPTED || vthread_stop_requested()) break;
  }
  return nullptr;
}

}  // namespace

vhandle vhttp_client_acquire() {
  std::lock_guard g(g_lock);
  if (!g_client || !vobj_retain(g_client)) return nullptr;
  return g_client;
}

verr_t vhttp_client_start(vhandle worker, void* tls_config, uint32_t buffer_size) {
  if (!vworker_valid(worker) || buffer_size < VHTTP_BUFFER_MIN) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  std::lock_guard g(g_lock);
  if (g_client) return VERR_EXISTS;
  vhandle h = vobj_make<vhttp_client_rec>(client_destroy);
  if (!h) return VERR_NOMEM;
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(h);
  vlist_init(&rec->conns);
  rec->worker = vobj_retain(worker) ? worker : nullptr;
  rec->tls_config = tls_config;
  rec->buffer_size = buffer_size;
  vhandle ticker = nullptr;
  if (verr_t rc = vthread_create(&ticker, ticker_main, rec, 0, 0, kTickerPriority, "vhttp.ticker"); rc != 0) {
    vobj_release(h);
    return rc;
  }
  rec->ticker.store(ticker, std::memory_order_release);
  g_client = h;
  return 0;
}

void vhttp_client_stop() {
  vhandle h;
  {
    std::lock_guard g(g_lock);
    h = g_client;
    g_client = nullptr;
  }
  if (!h) return;
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(h);
  const vhandle ticker = rec->ticker.exchange(nullptr, std::memory_order_acq_rel);
  vthread_request_stop(ticker, kTickerStop);
  vthread_join(ticker);
  vobj_release(ticker);
  vobj_release(h);
}

void vhttp_ticker_wake(vhttp_client_rec* rec) {
  // The handle is type-stable: one that stop has just released is refused.
  if (vhandle t = rec->ticker.load(std::memory_order_acquire)) vthread_wake(t);
}

verr_t vhttp_client_set_socket_mount(const char* mount) {
  vobj_ref client(vhttp_client_acquire());
  if (!client) return VERR_NOSERVICE;
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(client.get());
  if (!mount) mount = "";
  const size_t n = std::strlen(mount);
  if (n >= sizeof rec->socket_mount) return VERR_INVAL;
  // Connections made later are listed under the lock, and their threads
  // start from there.
  std::lock_guard g(rec->lock);
  std::memcpy(rec->socket_mount, mount, n + 1);
  return 0;
}

vhandle vhttp_conn_get(const char* url, bool tls_default, const char** remainder) {
  vhttp_target t;
  if (verr_t rc = vhttp_url_parse(url, tls_default, &t); rc != 0) {
    verr_set(rc);
    return nullptr;
  }
  vobj_ref client(vhttp_client_acquire());
  if (!client) {
    verr_set(VERR_NOSERVICE);
    return nullptr;
  }
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(client.get());
  vhandle found = nullptr;
  {
    std::lock_guard g(rec->lock);
    for (vlist* p = rec->conns.next; p != &rec->conns && !found; p = p->next) {
      vhttp_conn* c = vlist_entry(p, &vhttp_conn::link);
      if (c->websocket || c->port != t.port || c->tls != t.tls || std::strcmp(c->host, t.host) != 0) continue;
      if (vobj_retain(vhttp_conn_handle(c))) found = vhttp_conn_handle(c);  // a dying one is passed over
    }
    if (!found) {
      if (t.tls && !rec->tls_config) {
        verr_set(VERR_NOTSUP);
        return nullptr;
      }
      found = vhttp_conn_make(client.get(), t, false);
      if (!found) return nullptr;
      vlist_push_back(&rec->conns, &vhttp_conn_of(found)->link);
    }
  }
  if (remainder) *remainder = t.remainder;
  return found;
}

vhandle vhttp_conn_create(const vhttp_target& target, bool websocket) {
  vobj_ref client(vhttp_client_acquire());
  if (!client) {
    verr_set(VERR_NOSERVICE);
    return nullptr;
  }
  vhttp_client_rec* rec = vobj_body<vhttp_client_rec>(client.get());
  if (target.tls && !rec->tls_config) {
    verr_set(VERR_NOTSUP);
    return nullptr;
  }
  vhandle h = vhttp_conn_make(client.get(), target, websocket);
  if (!h) return nullptr;
  std::lock_guard g(rec->lock);
  vlist_push_back(&rec->conns, &vhttp_conn_of(h)->link);
  return h;
}
