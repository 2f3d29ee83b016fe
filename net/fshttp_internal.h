// Inside the HTTP file system: one request of the file agent protocol, sent
// on a connection and, for the synchronous forms, waited for (the slots in
// net/fshttp.cpp describe each operation with it).
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// What one request sends and where its answer goes.
struct fshttp_request {
  uint8_t op = 0;              // operation code: 1, 4, 7, 9, 10, 11, 12 or 13
  int64_t position = -1;       // "Range:" start: file position, new size or option code; -1 none
  int64_t code = -1;           // "Exec-Command:" value; -1 none
  const void* data = nullptr;  // body sent (call input, written data, option value)
  uint32_t data_len = 0;
  void* buf = nullptr;         // where the answer's body goes; none = dropped
  uint32_t buf_len = 0;        // its capacity
};

// What a synchronous request hands back on success.
struct fshttp_answer {
  uint32_t count = 0;     // body bytes copied into the buffer
  uint32_t accepted = 0;  // "Body-Accept:" when one came, else the body length sent
  int64_t position = -1;  // a truncate's reported size
};

// Sends req for the remote path object path on connection conn.
// With iocb (the caller's, armed by its caller): fills and submits it and
// returns -1; the iocb completes with the request's result, its counts as
// the client leaves them (net/vhttp.h). Without: sends it on an iocb of the
// framework's pool, with timeout as its time-out, and waits as long; 0 with
// *out filled, the wait's code (-3, -16; a request not sent by then is
// withdrawn), or the request's code.
// Codes before anything was sent: -57, -19 (no iocb or buffer), -22 (submit
// refused without a reason), the client's refusal.
verr_t fshttp_send(vhandle conn, vhandle path, const fshttp_request& req, vhandle iocb, uint32_t timeout,
                   fshttp_answer* out);
