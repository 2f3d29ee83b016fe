// HTTP client internals shared by the client's own files and the websocket
// code: the client record, the connection record and the steps one
// connection's thread runs.
//
// Ownership: the client record is a vobj; the process slot and every
// connection hold a reference. A connection is a vobj whose body is
// vhttp_conn; it owns its buffers, its socket file, the iocbs on its lists
// (one reference each) and, for a websocket connection, its consumer file
// and upgrade path (one reference each).
//
// Locking: the client lock guards the connection list; the connection lock
// guards the pending list. Every other field of a connection belongs to the
// thread that currently owns its event queue (the connection's thread) and
// is touched by no other thread; identity fields are fixed before the
// connection is published and read freely.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/verr.h"
#include "core/vlist.h"
#include "core/vobj.h"
#include "net/http_response.h"
#include "net/vhttp.h"

constexpr uint32_t VHTTP_BUFFER_PAD = 8;          // zero bytes after each buffer
constexpr int64_t VHTTP_RECONNECT_TICKS = 10000;  // 1 s between a close and the next connect
constexpr int64_t VHTTP_TIMEOUT_SCAN_TICKS = 2500;  // 250 ms between time-out checks
constexpr uint32_t VHTTP_SOCKET_MODE = 307;
constexpr size_t VHTTP_HOST_MAX = 255;
constexpr uint8_t VHTTP_LOG_LEVEL = 5;

struct vhttp_client_rec {
  vhandle worker = nullptr;      // retained; wake-ups go to its port
  void* tls_config = nullptr;    // vsock_tls_config (not owned), or none: https refused
  uint32_t buffer_size = 0;
  std::mutex lock;               // guards conns
  vlist conns;                   // vhttp_conn::link of every live connection
  std::atomic<uint64_t> message_counter{0};  // numbers incoming websocket messages
  std::atomic<vhandle> ticker{nullptr};  // thread that wakes connections for time-outs, connects and reconnects
  char socket_mount[64] = {};    // mount of plain sockets, "" = the platform's TCP mount
};

// Websocket state of a connection (frame handling belongs to vhttp_ws.cpp).
struct vhttp_ws_state {
  vhandle consumer = nullptr;  // retained consumer file
  vhandle path = nullptr;      // retained path object of the upgrade request
  bool frame_mode = false;     // the upgrade succeeded: buffers carry frames
  // Incoming frame.
  bool header_parsed = false;
  uint8_t control_opcode = 0;  // opcode of a pending control frame, 0 none
  uint64_t payload_length = 0;
  uint64_t received = 0;       // payload bytes delivered so far
  bool in_message = false;     // a fragmented message is in progress
  bool fin = false;            // FIN of the current frame
  uint64_t message_number = 0;
  // Outgoing message.
  uint8_t mask_key[4] = {};
  uint32_t mask_pos = 0;
  bool key_drawn = false;      // a key was drawn for the current reply
  bool consumer_done = false;
  bool closing = false;        // a close frame was echoed: reset -5 once sent
  void* ext = nullptr;         // the websocket code's own record (frame descriptor); freed by vhttp_ws_finish
};

struct vhttp_conn {
  vlist link;                      // in the client's list; under the client lock
  vhandle client = nullptr;        // retained vhttp_client_rec object
  vhttp_client_rec* rec = nullptr;  // its body

  // Identity (fixed once published).
  char host[VHTTP_HOST_MAX + 1] = {};
  uint16_t port = 0;
  bool tls = false;
  bool websocket = false;
  const char* extra[VHTTP_EXTRA_LINES] = {};  // owned copies, or none
  char* cookie = nullptr;                     // owned copy, or none

  // Socket.
  vhandle socket = nullptr;  // the socket file, none while not connected
  uint32_t socket_gen = 0;   // numbers sockets: completions of an old one are dropped
  std::atomic<int64_t> close_tick{0};  // tick of the last close, 0 = never
  char addr_text[128] = {};  // "local-remote" for the log lines

  // State.
  std::atomic<uint8_t> state{VHTTP_IDLE};
  vhandle events = nullptr;             // vwaitq; its state word mirrors state
  std::atomic<bool> wake_pending{false};
  std::atomic<verr_t> last_error{0};
  int64_t last_scan = 0;                // tick of the last time-out check
  std::atomic<uint32_t> outstanding{0};  // requests queued and not yet completed
  std::atomic<uint32_t> waiters{0};      // threads in vhttp_conn_wait
  std::atomic<int64_t> last_tick_kick{0};  // when the ticker last woke it for time-outs

  // Requests (iocbs linked by their vobj member links, one reference each).
  std::mutex lock;                 // guards pending
  vlist pending;                   // submitted, not yet sent
  vhandle current = nullptr;       // being written
  vlist awaiting;                  // sent, response not yet started
  vhandle answering = nullptr;     // current response being read
  vhandle resolve = nullptr;       // resolve iocb (owns its address record and host copy)
  vhandle upgrade = nullptr;       // websocket upgrade iocb

  // Send side.
  char* sbuf = nullptr;   // buffer size + VHTTP_BUFFER_PAD bytes
  uint32_t sfill = 0;     // bytes filled
  uint32_t swrite = 0;    // bytes of the write in flight, 0 none
  bool header_written = false;
  int64_t body_len = -1;  // body bytes of the current request, -1 none
  uint64_t body_copied = 0;

  // Receive side.
  char* rbuf = nullptr;   // buffer size + VHTTP_BUFFER_PAD bytes
  uint32_t rpos = 0;      // parse position
  uint32_t rfill = 0;     // bytes filled
  uint32_t rread = 0;     // bytes of the read in flight, 0 none
  uint32_t answered = 0;  // responses completed on the current socket
  bool closes_each = false;   // the server's last answer ended its connection
  bool one_at_a_time = false;  // no request is sent before the one before was answered

  // Response being read (status, header flags, body counts, Body-Accept,
  // result, Set-Cookie, Session-Id, expected and received accept values).
  vhttp_response resp;

  vhttp_ws_state ws;
};

// The connection record behind a handle, or none.
vhttp_conn* vhttp_conn_of(vhandle h);
inline vhandle vhttp_conn_handle(vhttp_conn* c) { return vobj_handle_of(c); }

// A parsed URL: the connection identity and the rest.
struct vhttp_target {
  char host[VHTTP_HOST_MAX + 1];
  uint16_t port;
  bool tls;
  const char* remainder;
};
// Parses url as vhttp_conn_get describes. 0 or -57.
verr_t vhttp_url_parse(const char* url, bool tls_default, vhttp_target* out);

// Makes a connection for target (state VHTTP_IDLE, buffers allocated) and
// appends it to the client's list. websocket connections are never shared.
// The caller may fill further identity fields (websocket, extra lines,
// cookie) before it hands the handle out. -30, -40, -19 in the slot.
vhandle vhttp_conn_create(const vhttp_target& target, bool websocket);

// Tests and fuzzers: plain (non-TLS) sockets of connections made from now
// on are opened under mount (an fssocket mount path ending in '/', at most
// 63 characters) instead of the platform's TCP mount; none or "" restores
// that. 0, -30 (no client), -57 (too long).
verr_t vhttp_client_set_socket_mount(const char* mount);

// ---- between the client's own files ----
// The client record with a new reference, or none.
vhandle vhttp_client_acquire();
// Tells the ticker that a connection's wishes changed (it connects, went
// idle with work left, or has its first outstanding request or waiter), so
// that it recomputes its sleep. Any thread.
void vhttp_ticker_wake(vhttp_client_rec* rec);
// A connection record for target on client (retained), not yet listed. None
// with -19 in the slot.
vhandle vhttp_conn_make(vhandle client, const vhttp_target& target, bool websocket);
// The completion function of every iocb that feeds a connection's event
// queue (socket reads and writes, wake-ups, queued runs).
verr_t vhttp_funnel(vhandle iocb);
// The connection whose event loop the calling thread runs, or none.
vhttp_conn* vhttp_running();
// Issues the socket read (into the receive buffer's free space) and the
// write (of the send buffer) unless one is in flight. 0 or the failure.
verr_t vhttp_issue_read(vhttp_conn* c);
verr_t vhttp_issue_write(vhttp_conn* c);
// Fails overdue pending requests with -3 and resets the connection with -3
// when every request in flight is overdue; at most every 250 ms.
void vhttp_check_timeouts(vhttp_conn* c);

// Steps of the connection's thread (event loop only).
verr_t vhttp_state_step(vhttp_conn* c);
verr_t vhttp_pump(vhttp_conn* c);
// A socket read found the connection closed by the server: a body delimited
// by the close is handed over, then vhttp_peer_closed. A websocket in frame
// mode gives -5 (its reset).
verr_t vhttp_server_closed(vhttp_conn* c);
// Queues a request iocb (the caller's reference passes to the list) at the
// end of the pending list, or at its head; counts it as outstanding.
void vhttp_queue_request(vhttp_conn* c, vhandle iocb, bool at_head);
// Completes a request iocb taken off the connection's lists with code
// (out_len 0 on failure), drops its path and the list's reference.
void vhttp_finish_request(vhttp_conn* c, vhandle iocb, verr_t code);
// Takes the websocket upgrade iocb off the connection (and off the pending
// list when it is still queued) and completes it with code. Connection's
// thread; nothing when there is none.
void vhttp_drop_upgrade(vhttp_conn* c, verr_t code);
// The reset of vhttp_reset, on the connection's thread. A failure to
// connect (while resolving or connecting; not a time-out or a refused
// address) also fails the requests still queued, so the caller learns the
// socket's code at once instead of a time-out.
void vhttp_reset_now(vhttp_conn* c, verr_t code);
// The server closed the connection, or announced it would after the answer
// just handed over. When it answered anything on this socket, the GET and
// HEAD requests it was sent but did not answer go back to the front of the
// queue, the others fail with -5, and the next connect starts at once; a
// server that answered nothing gets vhttp_reset_now(-5) and its pause.
void vhttp_peer_closed(vhttp_conn* c);
// Requests that may be sent again when a connection closes under them.
bool vhttp_resendable(uint8_t kind);
// Sets the state byte and the event queue's state word.
void vhttp_set_state(vhttp_conn* c, uint8_t state);
// Log lines of level 5, prefixed by the connection's address text:
// "<addr> <text>." and "<addr> <text> -> <n>.". Each checks the level.
void vhttp_log(const vhttp_conn* c, const char* text);
void vhttp_log_count(const vhttp_conn* c, const char* text, uint32_t n);
