// wiredial against wiredial-station on a private segment of network
// namespaces: discovery, calls and their result codes, downloads and uploads
// with the exact console output, the station's handling of chunk requests
// from the wire, and the station's command line and stop signals.
//
// One lab per test program run (four namespaces on a bridge, three stations)
// serves every case; the cases leave the stations as they found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/e2e_lab.h"

namespace {

using e2e::Bytes;
using namespace std::chrono_literals;

// Station roles (index in the lab):
//  1: files and fixed answers, --max-upload 3000, key "secret" on service 2
//  2: --take-max 1000 and --wrong-length
//  3: --no-pad
constexpr size_t kCaller = 0, kMain = 1, kGreedy = 2, kUnpadded = 3;
constexpr size_t kFloodFile = 1u << 20;  // station 1 serves it as command 8

class WiredialE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!netns_fixture::unavailable().empty()) return;
    try {
      auto lab = std::make_unique<e2e::lab>();
      e2e::lab& l = *lab;
      e2e::write_file(l.path("f2500.bin"), e2e::pattern(2500, 1));
      e2e::write_file(l.path("empty.bin"), {});
      e2e::write_file(l.path("f1029.bin"), e2e::pattern(1029, 2));
      e2e::write_file(l.path("f1026.bin"), e2e::pattern(1026, 3));
      e2e::write_file(l.path("src1024.bin"), e2e::pattern(1024, 4));
      e2e::write_file(l.path("f1m.bin"), e2e::pattern(kFloodFile, 5));
      const std::vector<std::vector<std::string>> args = {
          {},
          {"--get", "1:1:" + l.path("f2500.bin"), "--get", "1:2:" + l.path("empty.bin"),
           "--put", "1:3:" + l.path("up1.bin"), "--answer", "1:4:xyz", "--fail", "1:5:-7", "--fail", "1:6:5",
           "--put", "1:7:" + l.path("raw.bin"), "--put", "1:9:" + l.path("quiet.bin"),
           "--key", "2:secret", "--answer", "2:0:keyed", "--max-upload", "3000", "--get", "1:8:" + l.path("f1m.bin")},
          {"--take-max", "1000", "--wrong-length", "--put", "1:1:" + l.path("up2.bin"),
           "--get", "1:2:" + l.path("f2500.bin")},
          {"--no-pad", "--get", "1:1:" + l.path("f1029.bin"), "--get", "1:2:" + l.path("f1026.bin")},
      };
      for (size_t i = 1; i < args.size(); ++i) {
        std::string why;
        if (l.start_station(i, args[i], &why) < 0) {
          setup_error_ = "station " + std::to_string(i) + " did not start: " + why;
          return;
        }
      }
      lab_ = lab.release();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    NETNS_SKIP_UNLESS_AVAILABLE();
    ASSERT_NE(lab_, nullptr) << setup_error_;
  }
  void TearDown() override {
    if (lab_) {
      EXPECT_EQ(lab_->ended_stations(), "");  // a station that crashed
    }
  }

  e2e::lab& lab() { return *lab_; }
  std::string target(size_t i) { return "-t" + lab().mac(i); }

  // Lines of the station's log that contain text.
  size_t log_count(size_t station, const std::string& text) {
    const std::string log = lab().log(station);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static e2e::lab* lab_;
  static std::string setup_error_;
};

e2e::lab* WiredialE2E::lab_ = nullptr;
std::string WiredialE2E::setup_error_;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Splits a transfer's output into what comes before its last line and checks
// that line: "time consumed:" + spaces (four after a download, three after an
// upload) + a %10g number + " s\r\n".
::testing::AssertionResult ends_with_time(const std::string& out, const std::string& spaces, std::string* head) {
  const size_t at = out.rfind("time consumed:");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no time line in: " << out;
  *head = out.substr(0, at);
  const std::string line = out.substr(at);
  const std::regex format("time consumed:" + spaces + "[ 0-9.e+-]{10,} s\r\n");
  if (!std::regex_match(line, format)) return ::testing::AssertionFailure() << "time line: " << line;
  return ::testing::AssertionSuccess();
}

std::string ongoing(const char* what, int bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\r%s ongoing: %10d bytes", what, bytes);
  return buf;
}
std::string download_complete(int bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\rdownload complete:%10d bytes\r\n", bytes);
  return buf;
}
std::string upload_complete(int bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\rupload compelte: %10d bytes\r\n", bytes);
  return buf;
}
std::string download_failed(int bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\rdownload failed:  %10d bytes\r\n", bytes);
  return buf;
}
std::string upload_failed(int bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\rupload failed:   %10d bytes\r\n", bytes);
  return buf;
}
const std::string kMismatch = "call fail: result length not match\r\n";

// Wall time of a run that waits for nothing: the process start and end, to
// tell a 3 s wait from a busy machine.
double quick_run_seconds(e2e::lab& lab) {
  const auto start = std::chrono::steady_clock::now();
  lab.tool({"-t" + lab.mac(1)});
  return seconds_since(start);
}

TEST_F(WiredialE2E, DiscoveryListsEveryStationAndEndsThreeSecondsAfterTheLast) {
  const double overhead = quick_run_seconds(lab());
  const auto start = std::chrono::steady_clock::now();
  const std::string out = lab().tool({"-tff:ff:ff:ff:ff:ff"});
  const double elapsed = seconds_since(start);

  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unterminated line in: " << out;
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected = {lab().mac(1) + ", code: 0, data: xxx",
                                             lab().mac(2) + ", code: 0, data: xxx",
                                             lab().mac(3) + ", code: 0, data: xxx"};
  EXPECT_EQ(lines, expected);
  // The answers come within milliseconds; the collection then waits 3 s.
  EXPECT_GE(elapsed, 3.0);
  EXPECT_LT(elapsed, 3.0 + 2 * overhead + 1.0);
}

TEST_F(WiredialE2E, SilentStationTimesOutAfterThreeSeconds) {
  const double overhead = quick_run_seconds(lab());
  const auto start = std::chrono::steady_clock::now();
  const std::string out = lab().tool({"-t02:00:00:00:00:0a"});
  const double elapsed = seconds_since(start);
  EXPECT_EQ(out, "call fail: return -3\r\n");
  EXPECT_GE(elapsed, 3.0);
  EXPECT_LT(elapsed, 3.0 + 2 * overhead + 1.0);
}

TEST_F(WiredialE2E, CallsPrintDataOrTheResultCode) {
  struct row {
    std::vector<std::string> args;
    std::string expected;  // after "<mac>, code: "
  };
  const std::vector<row> rows = {
      {{"-s0", "-c0"}, "0, data: xxx"},
      {{"-s0", "-c0", "-pignored input"}, "0, data: xxx"},
      {{"-s0", "-c5"}, "-104"},
      {{"-s1", "-c4"}, "0, data: xyz"},
      {{"-s1", "-c5"}, "-7"},
      {{"-s1", "-c6"}, "5"},
      {{"-s1", "-c200"}, "-104"},             // a service with rules, but not for this command
      {{"-s2", "-ksecret"}, "0, data: keyed"},
      {{"-s2", "-kwrong"}, "-102"},
      {{"-s2"}, "-102"},                      // no key at all
      {{"-s3"}, "-103"},                      // no function on service 3
  };
  for (const row& r : rows) {
    std::vector<std::string> args = {target(kMain)};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(lab().tool(args), lab().mac(kMain) + ", code: " + r.expected + "\r\n");
  }
}

TEST_F(WiredialE2E, DownloadsPrintProgressAndKeepWhatArrived) {
  const Bytes f2500 = e2e::pattern(2500, 1);
  const Bytes f1029 = e2e::pattern(1029, 2);
  const Bytes f1026 = e2e::pattern(1026, 3);
  struct row {
    const char* name;
    size_t station;
    std::string command;
    std::string expected;  // everything before the time line
    Bytes file;            // what the local file holds afterwards
  };
  const std::vector<row> rows = {
      // 1024 + 1024 + 452, then two requests answered with 0 bytes.
      {"2500 bytes", kMain, "-c1",
       ongoing("download", 1024) + ongoing("download", 2048) + download_complete(2500), f2500},
      // Three requests answered with 0 bytes, three strikes.
      {"empty file", kMain, "-c2", download_complete(0), {}},
      // A tail of 5 bytes answered with 13 payload bytes fails the length check:
      // the end of the file never arrives.
      {"13-byte answer", kUnpadded, "-c1",
       ongoing("download", 1024) + kMismatch + kMismatch + kMismatch + download_failed(1024),
       Bytes(f1029.begin(), f1029.begin() + 1024)},
      // A tail of 2 bytes reaches the wire padded to 16 and passes.
      {"10-byte answer padded", kUnpadded, "-c2", ongoing("download", 1024) + download_complete(1026), f1026},
      // Every answer claims one byte more than it carries.
      {"wrong length", kGreedy, "-c2", kMismatch + kMismatch + kMismatch + download_failed(0), {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string local = std::string("down-") + std::to_string(&r - rows.data()) + ".bin";
    const size_t tail_requests = log_count(kMain, "f2500.bin offset 2500 length 1024 moved 0");
    const size_t empty_requests = log_count(kMain, "empty.bin offset 0 length 1024 moved 0");
    const std::string out = lab().tool({target(r.station), "-s1", r.command, "-d" + lab().rel(local)});
    std::string head;
    ASSERT_TRUE(ends_with_time(out, "    ", &head));
    EXPECT_EQ(head, r.expected);
    EXPECT_EQ(e2e::read_file(lab().path(local)), r.file);
    if (r.station == kMain && r.command == "-c1") {
      EXPECT_EQ(log_count(kMain, "f2500.bin offset 2500 length 1024 moved 0") - tail_requests, 2u);
    }
    if (r.station == kMain && r.command == "-c2") {
      EXPECT_EQ(log_count(kMain, "empty.bin offset 0 length 1024 moved 0") - empty_requests, 3u);
    }
  }
}

// Floods station's link from inside it for the given time at a bounded rate
// (bursts every millisecond) with frames addressed to dst: unrelated frames
// of another type, and protocol frames no call waits for (answers to slots
// and sequences nobody uses, frames of an unknown kind, bare headers). The
// exit code: 0, or 1 when the capture does not open.
int flood(netns_fixture& net, size_t station, const std::array<uint8_t, 6>& dst, int frames_per_second,
          std::chrono::milliseconds length) {
  pal_capture* raw = nullptr;
  if (pal_capture_open(net.ifname(), &raw) != 0) return 1;
  pal_capture_ptr cap(raw);
  const std::array<uint8_t, 6> own = net.mac(station);
  Bytes frame(VMAC_MAX_FRAME);
  const auto start = e2e::Clock::now();
  const int per_ms = std::max(1, frames_per_second / 1000);
  uint32_t n = 0;
  for (auto next = start; next - start < length; next += 1ms) {
    for (int i = 0; i < per_ms; ++i, ++n) {
      vmac_header h{};
      std::copy(dst.begin(), dst.end(), h.dst_mac);
      std::copy(own.begin(), own.end(), h.src_mac);
      h.kind = n % 3 == 0 ? VMAC_KIND_ANSWER : 7;
      h.slot = static_cast<uint16_t>(n % 8);
      h.sequence = 0x80000000u + n;
      vmac_header_write(frame, h);
      size_t size = n % 3 == 2 ? VMAC_HEADER_SIZE : 64 + n % 1000;
      if (n % 2 == 1) {  // another protocol altogether
        frame[12] = 0x88;
        frame[13] = 0xB6;
      }
      pal_capture_send(cap.get(), std::span<const uint8_t>(frame.data(), size));
    }
    std::this_thread::sleep_until(next + 1ms);
  }
  return 0;
}

// A download goes through whole while a third station floods the caller's
// link with frames that are not the answers it waits for.
TEST_F(WiredialE2E, DownloadUnderAFloodArrivesWhole) {
  const pid_t flooder = lab().net().spawn(kUnpadded, [this] {
    return flood(lab().net(), kUnpadded, lab().net().mac(kCaller), 40000, 3000ms);
  });
  ASSERT_GT(flooder, 0);
  std::this_thread::sleep_for(200ms);  // the flood is under way
  const std::string out = lab().tool({target(kMain), "-s1", "-c8", "-d" + lab().rel("flooded.bin")});
  EXPECT_EQ(lab().net().wait(flooder, 10000), 0);
  std::string head;
  ASSERT_TRUE(ends_with_time(out, "    ", &head));
  const std::string log = lab().log(kMain);
  EXPECT_TRUE(head.ends_with(download_complete(static_cast<int>(kFloodFile))))
      << head.substr(head.size() > 300 ? head.size() - 300 : 0) << "\nstation log ends:\n"
      << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
  EXPECT_EQ(e2e::read_file(lab().path("flooded.bin")), e2e::pattern(kFloodFile, 5));
}

TEST_F(WiredialE2E, UploadsResendWhatTheStationDidNotTake) {
  const Bytes src = e2e::pattern(1024, 4);
  {
    SCOPED_TRACE("one chunk, then the end of the file");
    const std::string out = lab().tool({target(kMain), "-s1", "-c3", "-u" + lab().rel("src1024.bin")});
    std::string head;
    ASSERT_TRUE(ends_with_time(out, "   ", &head));
    EXPECT_EQ(head, ongoing("upload", 1024) + upload_complete(1024));
    EXPECT_EQ(e2e::read_file(lab().path("up1.bin")), src);
  }
  {
    SCOPED_TRACE("the station takes 1000 of 1024: a strike, then the rest from 1000");
    const std::string out = lab().tool({target(kGreedy), "-s1", "-c1", "-u" + lab().rel("src1024.bin")});
    std::string head;
    ASSERT_TRUE(ends_with_time(out, "   ", &head));
    EXPECT_EQ(head, ongoing("upload", 1024) + upload_complete(1024));
    EXPECT_EQ(e2e::read_file(lab().path("up2.bin")), src);
    const std::string log = lab().log(kGreedy);
    const size_t first = log.find("up2.bin offset 0 length 1024 moved 1000");
    const size_t second = log.find("up2.bin offset 1000 length 24 moved 24");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
  }
  {
    SCOPED_TRACE("the station stores at most 3000 bytes of a 7000-byte file");
    e2e::write_file(lab().path("src7000.bin"), e2e::pattern(7000, 6));
    const std::string out = lab().tool({target(kMain), "-s1", "-c3", "-u" + lab().rel("src7000.bin")});
    std::string head;
    ASSERT_TRUE(ends_with_time(out, "   ", &head));
    EXPECT_EQ(head, ongoing("upload", 1024) + ongoing("upload", 2048) + upload_failed(3000));
  }
  {
    SCOPED_TRACE("a missing local file");
    EXPECT_EQ(lab().tool({target(kMain), "-s1", "-c3", "-u" + lab().rel("absent.bin")}),
              "open file fail: /host/" + lab().rel("absent.bin") + "\r\n");
  }
}

// Requests the tool never sends, straight from the wire.
TEST_F(WiredialE2E, StationAnswersRequestsTheToolCannotSend) {
  e2e::raw_port port(lab().net(), kCaller);
  ASSERT_TRUE(port.ok());
  const auto station = lab().net().mac(kMain);
  uint32_t seq = 0x7000;

  for (uint16_t service : {uint16_t{4}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(service);
    ASSERT_TRUE(port.send(station, service, 0, ++seq, {}));
    const auto a = port.receive(seq, 2000ms);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.result, -101);
    EXPECT_EQ(a->header.service_index, service);
    EXPECT_EQ(a->payload, Bytes(16, 0));
  }

  // no_reply: the chunk is written, nothing is answered.
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(port.send(station, 1, 9, ++seq, e2e::chunk(0, 5, hello), /*no_reply=*/true));
  EXPECT_FALSE(port.receive(seq, 500ms).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (e2e::read_file(lab().path("quiet.bin")) != hello && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(e2e::read_file(lab().path("quiet.bin")), hello);
  EXPECT_EQ(log_count(kMain, "no-reply: upload"), 1u);
}

// Chunk requests are wire input: the station checks every offset and length
// and never writes outside its file or beyond --max-upload (3000 here).
TEST_F(WiredialE2E, StationChecksChunkRequestsFromTheWire) {
  e2e::raw_port port(lab().net(), kCaller);
  ASSERT_TRUE(port.ok());
  const auto station = lab().net().mac(kMain);
  const Bytes d0 = e2e::pattern(10, 5), d1 = e2e::pattern(1024, 6), d2 = e2e::pattern(1024, 7),
              d3 = e2e::pattern(1024, 8);
  const Bytes f2500 = e2e::pattern(2500, 1);
  constexpr uint32_t kPut = 7, kGet = 1;
  uint32_t seq = 0x8000;

  struct row {
    const char* what;
    uint32_t command;
    Bytes payload;
    bool short_frame;      // send exactly the payload, below the 12-byte minimum
    int32_t result;
    Bytes answer;          // expected payload when result is 0
    int64_t file_size;     // of raw.bin afterwards
  };
  auto ack = [](uint32_t offset, uint32_t taken) {
    Bytes b = e2e::chunk(offset, taken);
    b.resize(16, 0);
    return b;
  };
  const std::vector<row> rows = {
      {"start the file", kPut, e2e::chunk(0, 10, d0), false, 0, ack(0, 10), 10},
      {"past the end: nothing taken", kPut, e2e::chunk(20, 5, d0), false, 0, ack(20, 0), 10},
      {"append", kPut, e2e::chunk(10, 1024, d1), false, 0, ack(10, 1024), 1034},
      {"append", kPut, e2e::chunk(1034, 1024, d2), false, 0, ack(1034, 1024), 2058},
      {"up to the limit only", kPut, e2e::chunk(2058, 1024, d3), false, 0, ack(2058, 942), 3000},
      {"at the limit", kPut, e2e::chunk(3000, 5, d0), false, 0, ack(3000, 0), 3000},
      {"far offset", kPut, e2e::chunk(0xFFFFFFF0u, 5, d0), false, 0, ack(0xFFFFFFF0u, 0), 3000},
      {"length above 1024", kPut, e2e::chunk(0, 1025, e2e::pattern(1025, 9)), false, -99, {}, 3000},
      {"length above the data", kPut, e2e::chunk(0, 100, d0), false, -99, {}, 3000},
      {"no chunk header", kPut, Bytes{1, 2, 3, 4}, true, -99, {}, 3000},
      {"download tail", kGet, e2e::chunk(2400, 1024), false, 0,
       [&] {
         Bytes b = e2e::chunk(2400, 100);
         b.insert(b.end(), f2500.begin() + 2400, f2500.end());
         return b;
       }(),
       3000},
      {"download past the end", kGet, e2e::chunk(0xFFFFFFFFu, 1024), false, 0, ack(0xFFFFFFFFu, 0), 3000},
      {"download asks too much", kGet, e2e::chunk(0, 4000), false, 0,
       [&] {
         Bytes b = e2e::chunk(0, 1024);
         b.insert(b.end(), f2500.begin(), f2500.begin() + 1024);
         return b;
       }(),
       3000},
      {"download without header", kGet, Bytes{9, 9, 9}, true, -99, {}, 3000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ++seq;
    ASSERT_TRUE(r.short_frame ? port.send_short(station, 1, r.command, seq, r.payload)
                              : port.send(station, 1, r.command, seq, r.payload));
    const auto a = port.receive(seq, 2000ms);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.result, r.result);
    if (r.result == 0) {
      EXPECT_EQ(a->payload, r.answer);
    }
    const auto file = e2e::read_file(lab().path("raw.bin"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(static_cast<int64_t>(file->size()), r.file_size);
  }
  Bytes expected = d0;
  expected.insert(expected.end(), d1.begin(), d1.end());
  expected.insert(expected.end(), d2.begin(), d2.end());
  expected.insert(expected.end(), d3.begin(), d3.begin() + 942);
  EXPECT_EQ(e2e::read_file(lab().path("raw.bin")), expected);

  // A chunk at offset 0 begins the file anew.
  ASSERT_TRUE(port.send(station, 1, kPut, ++seq, e2e::chunk(0, 3, {'a', 'b', 'c'})));
  ASSERT_TRUE(port.receive(seq, 2000ms).has_value());
  EXPECT_EQ(e2e::read_file(lab().path("raw.bin")), (Bytes{'a', 'b', 'c'}));
}

TEST_F(WiredialE2E, StationStopsCleanlyOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string why;
    const pid_t pid = lab().start_station(kCaller, {}, &why);
    ASSERT_GT(pid, 0) << why;
    EXPECT_EQ(lab().stop_station(pid, sig), 0);
    EXPECT_NE(lab().log(kCaller).find("stopped by signal " + std::to_string(sig)), std::string::npos);
  }
}

// The command line, without touching any network.
TEST(WiredialStation, CommandLine) {
  struct row {
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // a part of standard output or error
  };
  const std::vector<row> rows = {
      {{"--help"}, 0, "--get=S:C:PATH"},
      {{"-h"}, 0, "--take-max=N"},
      {{"--version"}, 0, "wiredial-station "},
      {{}, 2, "no interface named"},
      {{"-i", "wd0", "extra"}, 2, "unexpected argument"},
      {{"-i", "wd0", "--get", "0:1:/x"}, 2, "service 0 is the built-in service"},
      {{"-i", "wd0", "--get", "4:1:/x"}, 2, "service index must be 1..3"},
      {{"-i", "wd0", "--get", "1:1"}, 2, "expected S:C:VALUE"},
      {{"-i", "wd0", "--answer", "1:x:y"}, 2, "command must be a number"},
      {{"-i", "wd0", "--fail", "1:1:0"}, 2, "non-zero"},
      {{"-i", "wd0", "--answer", "1:1:a", "--fail", "1:1:-5"}, 2, "already have a rule"},
      {{"-i", "wd0", "--key", "1:12345678901234567"}, 2, "longer than 16"},
      {{"-i", "wd0", "--take-max", "1025"}, 2, "from 0 to 1024"},
      {{"-i", "wd0", "--max-upload", "-1"}, 2, "expected a number"},
      {{"-i", "wd0", "--bogus"}, 2, "unknown option"},
      {{"-i", "wd0", "--get", "1:1:/nonexistent/file"}, 2, "is not a readable file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    std::vector<std::string> argv = {e2e::station_path()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::string out;
    EXPECT_EQ(netns_detail::run_program_in("", argv, &out, 10000), r.exit_code);
    EXPECT_NE(out.find(r.output), std::string::npos) << out;
  }
}

}  // namespace
