// HTTP client responses: the parser fed through a receive buffer of fixed
// size in reads of several sizes; every case must come out the same however
// the bytes are split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_request.h"
#include "net/http_response.h"

namespace {

// Receive buffer size for run, also the limit passed to vhttp_response_init; the header-size and
// trailer cases are built from it.
constexpr uint32_t kBufferSize = 1024;

// One parse as run saw it; r is a copy of the record after the parse.
struct Outcome {
  verr_t rc = 0;
  vhttp_response r{};
  std::string body;    // what reached the destination
  size_t left = 0;     // bytes after the response, not consumed
};

// Parses one response of a request of kind op (asking from byte range on)
// out of wire, read step bytes at a time into a buffer of kBufferSize
// bytes; after the last byte the server closes the connection unless
// closes is false.
Outcome run(uint8_t op, const std::string& wire, size_t step, uint32_t capacity = 64,
            vhttp_response* state = nullptr, int64_t range = -1, bool closes = true) {
  Outcome o;
  vhttp_response local;
  // A caller's state carries fields such as the Session-Id from one run to the next; without one,
  // a fresh record is initialized here.
  vhttp_response* r = state != nullptr ? state : &local;
  if (state == nullptr) vhttp_response_init(r, kBufferSize);
  std::vector<uint8_t> dest(capacity);
  // A zero capacity passes a null destination; range is the position the request asked from, -1
  // for none.
  vhttp_response_begin(r, op, capacity > 0 ? dest.data() : nullptr, capacity, range);
  std::string buf;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    // The first feed gets an empty buffer, so the parser must answer VERR_PENDING when given no
    // bytes.
    o.rc = vhttp_response_feed(r, buf.data(), buf.size(), &used);
    EXPECT_LE(used, buf.size());
    // Drops the consumed prefix so the next feed starts at the first unparsed byte.
    buf.erase(0, used);
    if (o.rc != VERR_PENDING) break;
    // Each read takes at most step bytes, what is left of wire, and what still fits, so buf never
    // grows past kBufferSize.
    const size_t n = std::min({step, wire.size() - fed, kBufferSize - buf.size()});
    if (n == 0) {  // out of input (or a full buffer: the parser should have refused)
      // The close reaches the parser only once all of wire went in; vhttp_response_closed then
      // ends a body delimited by the close, or gives VERR_GONE when a declared length was not
      // reached.
      if (closes && fed == wire.size()) o.rc = vhttp_response_closed(r);
      break;
    }
    buf.append(wire, fed, n);
    fed += n;
  }
  // A parser waiting on a full buffer could never receive the byte it needs, so it must refuse
  // before that point.
  EXPECT_FALSE(o.rc == VERR_PENDING && buf.size() == kBufferSize) << "full buffer left waiting";
  if (o.rc == VERR_GONE) buf.clear();  // cut short: the connection took the rest with it
  // Buffered bytes not parsed plus input never fed; 0 means the parse consumed exactly its own
  // response.
  o.left = buf.size() + wire.size() - fed;
  o.r = *r;
  // Truncate answers are read from r->text, every other kind from the destination.
  o.body.assign(reinterpret_cast<const char*>(op == VHTTP_OP_TRUNCATE ? reinterpret_cast<const uint8_t*>(r->text)
                                                                         : dest.data()),
                r->copied);
  return o;
}

// The same outcome for reads of 1, 3 and 4096 bytes.
Outcome run_all_splits(uint8_t op, const std::string& wire, uint32_t capacity = 64, int64_t range = -1) {
  // The read of up to 4096 bytes is the reference; reads of 1 and 3 put a split after every byte
  // and across each CR LF pair.
  const Outcome whole = run(op, wire, 4096, capacity, nullptr, range);
  for (size_t step : {1, 3}) {
    const Outcome split = run(op, wire, step, capacity, nullptr, range);
    EXPECT_EQ(split.rc, whole.rc) << "step " << step;
    EXPECT_EQ(split.body, whole.body) << "step " << step;
    EXPECT_EQ(split.r.result, whole.r.result) << "step " << step;
    EXPECT_EQ(split.left, whole.left) << "step " << step;
  }
  return whole;
}

// Exec-Result overrides the status when it is a code, while a value of 3 gives -99, as does an
// unknown status such as 418; chunked wins over Content-Length, and a 100 is skipped with its
// headers and no body read.
TEST(HttpResponse, Outcomes) {
  // A stat on a plain server builds its 24-byte record from Content-Length 10: flag bytes 0,0,0,1,
  // twelve zeros, then 10 in eight little-endian bytes. A body past the capacity is consumed with
  // only 64 bytes copied, and a 304 reads no body despite its length.
  struct Case {
    const char* name;
    uint8_t op;
    std::string wire;
    verr_t result;
    std::string body;
  } cases[] = {
      {"plain body", VHTTP_OP_READ, "HTTP/1.1 206 Partial\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
      {"404 by status", VHTTP_OP_READ, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -27, ""},
      {"Exec-Result wins over the status", VHTTP_OP_READ,
       "HTTP/1.1 404 Not Found\r\nExec-Result: -39\r\nContent-Length: 0\r\n\r\n", -39, ""},
      {"Exec-Result on a 200", VHTTP_OP_CALL, "HTTP/1.1 200 OK\r\nexec-result: -5\r\n\r\n", -5, ""},
      {"Exec-Result that is no code", VHTTP_OP_CALL, "HTTP/1.1 200 OK\r\nExec-Result: 3\r\n\r\n", -99, ""},
      {"status mapping", VHTTP_OP_REMOVE, "HTTP/1.0 503 Busy\r\n\r\n", -37, ""},
      {"unknown status of 300 or more", VHTTP_OP_REMOVE, "HTTP/1.1 418 Teapot\r\n\r\n", -99, ""},
      {"status without reason, spaces before it", VHTTP_OP_REMOVE, "http/1.1   204\r\n\r\n", 0, ""},
      {"chunked", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "hello"},
      {"chunks in hex", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n000000A\r\n0123456789\r\n0\r\n\r\n", 0,
       "abc0123456789"},
      {"chunked wins over a length", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 0, "hi"},
      {"100 continue skipped", VHTTP_OP_WRITE,
       "HTTP/1.1 100 Continue\r\nContent-Length: 3\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "ok"},
      {"names in any case, optional whitespace", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\ncontent-LENGTH:5\t \r\nEXEC-RESULT:0\r\n\r\nhello", 0, "hello"},
      {"the same length twice, and as a list", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok", 0, "ok"},
      {"body delimited by the close", VHTTP_OP_READ, "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", 0,
       "until the end"},
      {"chunk extensions and trailer fields", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 ;x=y;q=\"a b\"\r\nhello\r\n0;z\r\n"
       "X-Trailer: 1\r\nY: 2\r\n\r\n",
       0, "hello"},
      {"stat of a plain server: a regular file", VHTTP_OP_STAT, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 0,
       std::string("\0\0\0\x01", 4) + std::string(12, '\0') + std::string("\x0a\0\0\0\0\0\0\0", 8)},
      {"body beyond the capacity dropped", VHTTP_OP_READ,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 0, std::string(64, 'x')},
      {"no body after 304", VHTTP_OP_READ, "HTTP/1.1 304 Same\r\nContent-Length: 10\r\n\r\n", -35, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stat needs 24 bytes of destination for its record; every other kind gets 64.
    const Outcome o = run_all_splits(c.op, c.wire, c.op == VHTTP_OP_STAT ? 24 : 64);
    // Each case parses; what the server meant shows only in result.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.r.result, c.result);
    EXPECT_EQ(o.body, c.body);
    // Zero left means each parse took exactly its response, including bodies dropped past the
    // capacity.
    EXPECT_EQ(o.left, 0u);
  }
  // A body with a length that the close cuts short is the connection's failure.
  EXPECT_EQ(run_all_splits(VHTTP_OP_READ, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort").rc, VERR_GONE);
}

TEST(HttpResponse, MalformedFormsGiveTheirCodes) {
  // The status line is bounded: 65 bytes with no CR LF, or a 73-byte line before its CR LF, are
  // refused rather than waited on.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Chunk sizes: seven hex digits pass in Outcomes but nine are refused; a size followed by junk,
  // a 300-byte extension, or data longer than its size each end in VHTTP_ERR_CHUNK_CRLF.
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // The largest 64-bit length and anything past it are refused, as are trailing junk and two
  // lengths that differ, on two lines or in one list. Status, header and trailer lines must each
  // end in CR LF; a bare LF gets a code named after where it appears.
  struct Case {
    const char* name;
    std::string wire;
    verr_t rc;
  } cases[] = {
      {"no CR LF in 65 bytes", std::string(65, 'H'), VHTTP_ERR_STATUS_LINE},
      {"status line longer than 64 bytes", "HTTP/1.1 200 " + std::string(60, 'O') + "\r\n\r\n", VHTTP_ERR_STATUS_LINE},
      {"header block over the limit", ok + "X: " + std::string(kBufferSize - 512, 'y') + "\r\n\r\n",
       VHTTP_ERR_HEADER_SIZE},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", VHTTP_ERR_NOT_HTTP},
      {"short line", "HTT\r\n\r\n", VHTTP_ERR_NOT_HTTP},
      {"largest 64-bit length", ok + "Content-Length: 18446744073709551615\r\n\r\n", VHTTP_ERR_LENGTH},
      {"length past 64 bits", ok + "Content-Length: 99999999999999999999\r\n\r\n", VHTTP_ERR_LENGTH},
      {"length with junk", ok + "Content-Length: 12x\r\n\r\n", VHTTP_ERR_LENGTH},
      {"no space before the status", "HTTP/1.1\r\n\r\n", VHTTP_ERR_STATUS},
      {"status 0", "HTTP/1.1 0 Zero\r\n\r\n", VHTTP_ERR_STATUS},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", VHTTP_ERR_STATUS},
      {"nine hex digits", chunked + "000000005\r\nhello\r\n0\r\n\r\n", VHTTP_ERR_CHUNK_SIZE},
      {"no hex digit", chunked + "\r\n", VHTTP_ERR_CHUNK_SIZE},
      {"chunk size followed by junk", chunked + "5x\r\nhello\r\n0\r\n\r\n", VHTTP_ERR_CHUNK_CRLF},
      {"chunk extension without end", chunked + "5;" + std::string(300, 'e') + "\r\nhello\r\n0\r\n\r\n",
       VHTTP_ERR_CHUNK_CRLF},
      {"chunk data not followed by CR LF", chunked + "5\r\nhelloX\r\n0\r\n\r\n", VHTTP_ERR_CHUNK_CRLF},
      {"trailer line ended by a bare LF", chunked + "0\r\nX-Trailer: 1\n\r\n", VHTTP_ERR_CHUNK_END},
      {"trailer without end", chunked + "0\r\n" + std::string(kBufferSize, 't'), VHTTP_ERR_CHUNK_END},
      {"status line ended by a bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", VHTTP_ERR_STATUS_LINE},
      {"header line ended by a bare LF", ok + "Content-Length: 0\n\r\n", VHTTP_ERR_FIELD},
      {"empty line as a bare LF", ok + "Content-Length: 0\r\n\n", VHTTP_ERR_FIELD},
      {"whitespace before the colon", ok + "Content-Length : 5\r\n\r\nhello", VHTTP_ERR_FIELD},
      {"line without a colon", ok + "Content-Length 5\r\n\r\nhello", VHTTP_ERR_FIELD},
      {"two lengths that differ", ok + "Content-Length: 5\r\ncontent-length: 6\r\n\r\nhello!", VHTTP_ERR_LENGTH},
      {"a list of lengths that differ", ok + "Content-Length: 5, 6\r\n\r\nhello!", VHTTP_ERR_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must give its code with reads of 1, 3 and 4096 bytes alike.
    EXPECT_EQ(run_all_splits(VHTTP_OP_READ, c.wire).rc, c.rc);
  }
}

TEST(HttpResponse, WaitsForMoreAtEveryPrefix) {
  const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // Every proper prefix, from the empty one on, must leave the parser waiting; closes is false, so
  // no close turns a cut into VERR_GONE.
  for (size_t cut = 0; cut < wire.size(); ++cut)
    EXPECT_EQ(run(VHTTP_OP_READ, wire.substr(0, cut), 4096, 64, nullptr, -1, false).rc, VERR_PENDING) << cut;
}

// A ranged read gets the bytes at its position or fails, whatever the server
// made of the Range: a 206 for other bytes, a 200 with the whole resource, a
// 416 at the end.
TEST(HttpResponse, RangedReadsDeliverTheBytesAtThePosition) {
  const std::string file = "0123456789ab";  // 12 bytes
  struct Case {
    const char* name;
    std::string wire;
    int64_t range;
    verr_t result;
    std::string body;
  } cases[] = {
      {"206 as asked", "HTTP/1.1 206 P\r\nContent-Range: bytes 4-7/12\r\nContent-Length: 4\r\n\r\n4567", 4, 0, "4567"},
      {"206 for other bytes", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-3/12\r\nContent-Length: 4\r\n\r\n0123", 4,
       VERR_PROTOCOL, ""},
      {"206 without Content-Range", "HTTP/1.1 206 P\r\nContent-Length: 4\r\n\r\n0123", 4, VERR_PROTOCOL, ""},
      {"206 past the end (agent)", "HTTP/1.1 206 P\r\nContent-Range: bytes */12\r\nContent-Length: 0\r\n\r\n", 12, 0,
       ""},
      {"200: the whole file, read from the position",
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + file, 4, 0, "456789ab"},
      {"200 until the close", "HTTP/1.0 200 OK\r\n\r\n" + file, 10, 0, "ab"},
      {"200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n7\r\n56789ab\r\n0\r\n\r\n",
       3, 0, "3456789ab"},
      {"200 and a position past its end", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + file, 12, 0, ""},
      {"416 at the end", "HTTP/1.1 416 R\r\nContent-Range: bytes */12\r\nContent-Length: 0\r\n\r\n", 12, 0, ""},
      {"416 without a size", "HTTP/1.1 416 R\r\nContent-Length: 3\r\n\r\nbad", 40, 0, ""},
      {"416 inside the file", "HTTP/1.1 416 R\r\nContent-Range: bytes */12\r\nContent-Length: 0\r\n\r\n", 5,
       VERR_RANGE, ""},
      {"416 with the agent's code", "HTTP/1.1 416 R\r\nExec-Result: -25\r\nContent-Length: 0\r\n\r\n", 40, VERR_RANGE,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_all_splits(VHTTP_OP_READ, c.wire, 64, c.range);
    // rc is 0 in every case; bytes from the wrong place show up as result VERR_PROTOCOL.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.r.result, c.result);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.left, 0u);
  }
}

// Whether the server keeps the connection after the response.
TEST(HttpResponse, TellsWhenTheServerCloses) {
  // HTTP/1.1 keeps the connection unless Connection says close in any letter case, HTTP/1.0 closes
  // unless it says keep-alive, and a body delimited by the close ends the connection whatever the
  // version.
  struct Case {
    std::string wire;
    bool close_after;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\nbody to the close", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const Outcome o = run(VHTTP_OP_READ, c.wire, 4096);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.r.close_after, c.close_after);
  }
}

TEST(HttpResponse, StatRecordFromTheHeaders) {
  // Content-Flag gives flags, Content-Length the size, and Last-Modified the mtime.
  const std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Flag: 16777216\r\nContent-Length: 10\r\n"
      "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
  const Outcome o = run_all_splits(VHTTP_OP_STAT, wire, 24);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.r.result, 0);
  ASSERT_EQ(o.body.size(), 24u);  // the length is the record's size, not a body
  vufs_attr a{};
  std::memcpy(&a, o.body.data(), sizeof a);
  // 16777216 from Content-Flag is 0x1000000, the same flags a plain server's stat gets in
  // Outcomes.
  EXPECT_EQ(a.flags, 0x1000000u);
  EXPECT_EQ(a.size, 10u);
  EXPECT_EQ(a.mtime, 784111777u);
  // A stat that asks for no record succeeds on the same answer with nothing copied.
  const Outcome bare = run(VHTTP_OP_STAT, wire, 4096, 0);
  EXPECT_EQ(bare.rc, 0);
  EXPECT_EQ(bare.r.copied, 0u);
  // A failed stat copies no record.
  EXPECT_EQ(run(VHTTP_OP_STAT, "HTTP/1.1 404 No\r\nContent-Length: 10\r\n\r\n", 4096, 24).r.copied, 0u);
}

TEST(HttpResponse, AnswerValues) {
  // A truncate's body is the resulting size in decimal: "4096" gives position 4096, while "big"
  // gives VERR_PROTOCOL.
  const Outcome t = run_all_splits(VHTTP_OP_TRUNCATE, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n4096");
  EXPECT_EQ(t.r.position, 4096);
  EXPECT_EQ(run(VHTTP_OP_TRUNCATE, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbig", 4096).r.result, VERR_PROTOCOL);
  // Body-Accept becomes body_accept; without the header it stays at -1.
  const Outcome w = run_all_splits(VHTTP_OP_WRITE, "HTTP/1.1 200 OK\r\nBody-Accept: 7\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(w.r.body_accept, 7);
  EXPECT_EQ(run(VHTTP_OP_WRITE, "HTTP/1.1 200 OK\r\n\r\n", 4096).r.body_accept, -1);
  // A write past 0 that no agent acknowledged went to a server that put the
  // piece in place of the file; at 0 the piece is the whole file.
  const std::string plain = "HTTP/1.1 204 No Content\r\n\r\n";
  // range is the write's position here: 65536 with no Body-Accept gives VERR_NOTSUP, 0 succeeds,
  // and a Body-Accept makes 65536 succeed.
  EXPECT_EQ(run(VHTTP_OP_WRITE, plain, 4096, 64, nullptr, 65536).r.result, VERR_NOTSUP);
  EXPECT_EQ(run(VHTTP_OP_WRITE, plain, 4096, 64, nullptr, 0).r.result, 0);
  EXPECT_EQ(run(VHTTP_OP_WRITE, "HTTP/1.1 200 OK\r\nBody-Accept: 3\r\nContent-Length: 0\r\n\r\n", 4096, 64, nullptr,
                65536)
                .r.result,
            0);
}

TEST(HttpResponse, SessionIdFromSetCookie) {
  // One record across all cases, so each case starts from the id the earlier ones left.
  vhttp_response r;
  vhttp_response_init(&r, kBufferSize);
  // Session-Id is found in any letter case among the cookie's parts, with spaces around name and
  // value trimmed.
  struct Case {
    std::string cookie;
    const char* held;
  } cases[] = {
      {"Session-Id=abc; Path=/", "abc"},
      {"theme=dark;  session-id =  xyz  ; Path=/", "xyz"},
      {"Other=1", "xyz"},                       // no Session-Id part: the held one stays
      {"Session-Id=bad\x01value", "xyz"},        // control bytes are never sent back
      {"Session-Id=" + std::string(80, 'a'), nullptr},  // cut to 71
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    // Capacity 0: the stat copies no record, so only the headers matter.
    ASSERT_EQ(run(VHTTP_OP_STAT, "HTTP/1.1 200 OK\r\nSet-Cookie: " + c.cookie + "\r\n\r\n", 4096, 0, &r).rc, 0);
    EXPECT_EQ(std::string(r.session_id), c.held ? c.held : std::string(71, 'a'));
  }
}

TEST(HttpResponse, PipelinedResponsesLeaveTheNextOneIntact) {
  // Three answers in one stream through one record: each feed stops at its
  // response's end, and what is left begins the next.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'a'),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nbcd\r\n0\r\n\r\n",
      "HTTP/1.1 404 Gone\r\nContent-Length: 2\r\n\r\nno",
  };
  const std::string stream = answers[0] + answers[1] + answers[2];
  // Reads of 1, 7 and 4096 bytes put the boundaries between responses at different points of the
  // buffer.
  for (size_t step : {1, 7, 4096}) {
    SCOPED_TRACE(step);
    vhttp_response r;
    vhttp_response_init(&r, kBufferSize);
    // A 16-byte destination: the 300-byte first body is consumed whole but only 16 bytes are
    // copied, and the next response must still begin right after it.
    std::vector<uint8_t> dest(16);
    std::string buf;
    size_t fed = 0;
    std::vector<std::string> bodies;
    std::vector<verr_t> results;
    for (int i = 0; i < 3; ++i) {
      vhttp_response_begin(&r, VHTTP_OP_READ, dest.data(), 16);
      // guard bounds the loop if the parser never finishes.
      for (int guard = 0; guard < 10000; ++guard) {
        size_t used = 0;
        const verr_t rc = vhttp_response_feed(&r, buf.data(), buf.size(), &used);
        buf.erase(0, used);
        // rc 0 ends this response; anything but VERR_PENDING fails the test.
        if (rc == 0) break;
        ASSERT_EQ(rc, VERR_PENDING);
        const size_t n = std::min({step, stream.size() - fed, kBufferSize - buf.size()});
        // Input must not run out before the third response is done.
        ASSERT_GT(n, 0u);
        buf.append(stream, fed, n);
        fed += n;
      }
      bodies.emplace_back(reinterpret_cast<const char*>(dest.data()), r.copied);
      results.push_back(r.result);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{std::string(16, 'a'), "bcd", "no"}));
    EXPECT_EQ(results, (std::vector<verr_t>{0, 0, -27}));
    // The three parses together consumed the whole stream.
    EXPECT_EQ(buf.size() + stream.size() - fed, 0u);
    size_t used = 0;
    EXPECT_EQ(vhttp_response_feed(&r, buf.data(), buf.size(), &used), VERR_BADSTATE);  // done until begun again
  }
}

}  // namespace
