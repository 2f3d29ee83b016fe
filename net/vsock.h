// Sockets as files: the file-system type "fssocket", the socket address
// record and name resolution.
//
// fssocket owns no network stack. A socket file is a pair of request queues
// (vwaitq, capacity 1024 each) and the small record vsock; a socket driver
// (vsock_driver, the mount argument) moves the data. A read or write queues
// an iocb on the socket and calls the driver's notify hook; the driver takes
// requests from the queues when it can and completes them with the bytes
// moved (read: out_len, write: in_len). Options are answered partly by the
// socket, partly by the driver's hooks; an absent hook answers -40.
//
// Names: one path component. A name beginning with '.' (or empty, with
// VUFS_CREATE) opens a fresh anonymous socket, never found by name, which
// dies with its last file; a named socket is found again (A..Z folded) and
// stays until it is removed. Opening the empty name lists the sockets ("."
// for anonymous ones) with their state words as flags.
//
// A synchronous read or write waits for its request with the socket's time-
// out. When the wait ends without completion, a request the driver has not
// started stays queued but is withdrawn (viocb_withdraw): the call returns
// -3, -16, or -1 for a time-out of 0, and the driver completes the request
// with -10 when it reaches it, never touching the caller's buffer after the
// call has returned. So a time-out moved nothing. A request the driver had
// started (bytes moved) is ended by the driver with the bytes it moved, and
// the call returns 0 with that count (a write may so be short); it never
// reports a time-out for bytes that moved.
//
// Destruction of a socket calls the driver's close hook with
// VSOCK_CLOSE_FINAL (the driver frees its context then), then completes
// every request still queued with -5.
//
// Threads: any thread may call the operations. The driver runs on its own
// threads; the mount lists are guarded by one process-wide lock, each queue
// by its own lock, and no code holds both.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/verr.h"
#include "core/vobj.h"

// The socket address record, 20 bytes; also the wire form of the address
// options (an IPv4 record travels as its first 8 bytes).
struct vsock_addr {
  uint8_t ipv6;       // 1 = IPv6, 0 = IPv4
  uint8_t scope;      // IPv6 scope number, 0 = none
  uint16_t port_be;   // network byte order
  uint8_t bytes[16];  // IPv4 uses bytes[0..3]
};
static_assert(sizeof(vsock_addr) == 20);
constexpr uint32_t VSOCK_ADDR4_SIZE = 8;
constexpr uint32_t VSOCK_ADDR6_SIZE = 20;

// Socket state bits (the read queue's state word; stat's flags).
constexpr uint32_t VSOCK_RECV_ONLY = 0x2000;      // no write queue: writes fail with -39
constexpr uint32_t VSOCK_IPV6 = 0x4000;           // address options are 20 bytes, else 8
constexpr uint32_t VSOCK_PEER_CLOSED = 0x10000000;  // the peer ended its stream (driver)
constexpr uint32_t VSOCK_CONNECTED = 0x20000000;  // the connection is established (driver)
constexpr uint32_t VSOCK_FAILED = 0x40000000;     // the connection failed; status holds the code (driver)

constexpr uint32_t VSOCK_QUEUE_CAPACITY = 1024;

// Option codes (vufs_getopt / vufs_setopt).
enum vsock_option : uint32_t {
  VSOCK_OPT_CTRL_BLOCK = 0,     // get: the vsock pointer, 8 bytes
  VSOCK_OPT_READ_TIMEOUT = 1,   // u32 ticks; all ones = no limit
  VSOCK_OPT_WRITE_TIMEOUT = 2,  // u32 ticks
  VSOCK_OPT_LOCAL_ADDR = 3,     // vsock_addr, 20 bytes (IPv6 socket) or 8
  VSOCK_OPT_REMOTE_ADDR = 4,    // vsock_addr; set = connect
  VSOCK_OPT_LOWER = 5,          // the driver's own socket, 8 bytes
  VSOCK_OPT_SEND_CONTEXT = 6,   // 48 bytes, get only
  VSOCK_OPT_RECV_CONTEXT = 7,   // 56 bytes
  VSOCK_OPT_QUEUE_LENGTH = 8,   // 16 bytes, get only
  VSOCK_OPT_CONN_COUNT = 9,     // u32, get only
  VSOCK_OPT_CONN_MAX = 10,      // u32
  VSOCK_OPT_OPTION = 11,        // 16 bytes
  VSOCK_OPT_CONFIG = 12,        // 8 bytes: the TLS configuration object
  VSOCK_OPT_SESSION = 13,       // variable
  VSOCK_OPT_HOST_NAME = 14,     // variable: the TLS server name
  VSOCK_OPT_LAST = 14,
};

// Notify values.
constexpr int VSOCK_NOTIFY_READ = 1;
constexpr int VSOCK_NOTIFY_WRITE = 2;
// First pass-through word of the close hook at the socket's destruction.
constexpr uintptr_t VSOCK_CLOSE_FINAL = 1;

struct vsock_driver;

// One per socket file. The driver reads and writes the fields marked so.
struct vsock {
  vhandle owner = nullptr;               // the file through which the socket was made (identity only)
  std::atomic<int64_t> lower{-1};        // driver: its own socket, -1 while none
  std::atomic<void*> context{nullptr};   // driver: its per-socket context; set = served by it
  std::atomic<uint32_t> status{0};       // driver: a status word, returned by wait
  vhandle read_q = nullptr;              // vwaitq of read iocbs; its state word is the socket's state
  vhandle write_q = nullptr;             // vwaitq of write iocbs, none for a receive-only socket
  std::atomic<uint32_t> read_timeout{0xFFFFFFFFu};
  std::atomic<uint32_t> write_timeout{0xFFFFFFFFu};
  std::string name;                      // empty for an anonymous socket
  const vsock_driver* driver = nullptr;  // of the mount that made it; outlives the socket
  void* inst = nullptr;                  // the listing mount instance, or none (list lock)
  vlist link;                            // in the instance's list while listed
  std::mutex state_lock;                 // orders changes of the state word
  uint32_t state = 0;                    // mirror of the read queue's state word (state_lock)
};

// The driver hooks, in table order; each may be absent. Every hook returns
// 0 or a negative code. Fixed-size hooks leave the length to the socket;
// variable ones (13, 14) receive the buffer length and set it.
struct vsock_driver {
  void (*notify)(vsock* s, int what);
  verr_t (*close)(vsock* s, const vsock_driver* d, uintptr_t pass1, uintptr_t pass2);
  verr_t (*get_local)(vsock* s, vsock_addr* out);
  verr_t (*set_local)(vsock* s, const vsock_addr* in);
  verr_t (*get_remote)(vsock* s, vsock_addr* out);
  verr_t (*set_remote)(vsock* s, const vsock_addr* in);
  verr_t (*set_lower)(vsock* s, int64_t lower);
  verr_t (*get_send_context)(vsock* s, void* out48);
  verr_t (*get_recv_context)(vsock* s, void* out56);
  verr_t (*set_recv_context)(vsock* s, const void* in56);
  verr_t (*get_queue_length)(vsock* s, void* out16);
  verr_t (*get_conn_count)(vsock* s, uint32_t* out);
  verr_t (*get_conn_max)(vsock* s, uint32_t* out);
  verr_t (*set_conn_max)(vsock* s, uint32_t v);
  verr_t (*get_option)(vsock* s, void* out16);
  verr_t (*set_option)(vsock* s, const void* in16);
  verr_t (*get_config)(vsock* s, void* out8);
  verr_t (*set_config)(vsock* s, const void* in8);
  verr_t (*get_session)(vsock* s, void* buf, uint32_t* len);
  verr_t (*set_session)(vsock* s, const void* buf, uint32_t* len);
  verr_t (*get_host_name)(vsock* s, void* buf, uint32_t* len);
  verr_t (*set_host_name)(vsock* s, const void* buf, uint32_t* len);
  void* user = nullptr;  // the driver's own data
};

// ---- for drivers ------------------------------------------------------------

// The socket's state word.
uint32_t vsock_state(vsock* s);
// Sets the bits set and clears the bits clear of the state word, waking its
// waiters. Any thread.
void vsock_state_change(vsock* s, uint32_t set, uint32_t clear);
// The socket of a socket file (or of the object a socket file is bound to),
// or none. Leaves no reference.
vsock* vsock_of_file(vhandle file);

// ---- addresses ------------------------------------------------------------------

// Parses text: with a full stop, IPv4 dotted decimal with an optional ":port";
// else IPv6, bare (optionally with "%scope") or in square brackets with an
// optional ":port". The port is decimal 0..65535 and ends the text; none
// gives port 0. False (error -54) for anything else; *addr is left alone
// then.
bool vsock_addr_parse(const char* text, vsock_addr* addr);
// Writes addr as text: "%d.%d.%d.%d" or lower-case IPv6 groups with the
// first run of zero groups as "::", then "%%%d" for a scope. The length
// written (without terminator), or -1 when buf is too small (it then holds
// an empty string if size > 0).
int vsock_addr_format(const vsock_addr* addr, char* buf, size_t size);
// Resolves host into addr: a numeric address is parsed (its port, when not
// 0, taken); a name goes to the system resolver, whose first answer is used.
// The port of addr is kept when the answer has none. With an iocb, it is
// armed with out_buf = addr, out_len = 20 and op_arg = host, and completed
// with the result. True, or false with -57 (empty host) or -23.
bool vsock_resolve(const char* host, vsock_addr* addr, vhandle iocb);

// ---- the type ---------------------------------------------------------------------

// Registers "fssocket" (the start-up table's fourth entry; nothing mounted).
verr_t fssocket_register();
