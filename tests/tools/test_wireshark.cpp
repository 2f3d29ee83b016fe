// wiredial-station --pcap and the Wireshark dissector, end to end: a station
// records a session on the lab's private segment (a call, a call answered
// with -104, a download, an upload and a frame with a short payload), and
// tshark with tools/wireshark/wiredial.lua reads the file while the station
// still runs (every frame is flushed as it passes). A frame cut inside the
// header, which the station's capture filter keeps out, is read from a file
// written here.
//
// Skipped when tshark is not installed (scripts/deps.sh installs it) or the
// lab's network namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pal_capture_file.h"
#include "tests/tools/e2e_lab.h"

namespace {

using e2e::Bytes;

constexpr size_t kCaller = 0, kStation = 1;

std::string find_tshark() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/tshark";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The fields each row of tshark's output carries, in this order.
const std::vector<std::string> kFields = {
    "frame.number",       "eth.src",          "wiredial.kind",        "wiredial.service",
    "wiredial.command",   "wiredial.sequence", "wiredial.result",     "wiredial.request_in",
    "wiredial.response_in", "wiredial.time",   "wiredial.chunk.offset", "wiredial.chunk.length",
    "_ws.expert.message", "_ws.col.Info",
};

using Row = std::map<std::string, std::string>;

// Runs tshark with the dissector over file, in two passes (so requests also
// learn their answers); one Row per frame, or an empty list with *error set.
std::vector<Row> dissect(const std::string& tshark, const std::string& file, std::string* error) {
  std::string cmd = quoted(tshark) + " -2 -X lua_script:" +
                    quoted(std::string(WIREDIAL_SOURCE_DIR) + "/tools/wireshark/wiredial.lua") + " -r " +
                    quoted(file) + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& f : kFields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::string out;
  const int code = netns_detail::run_program_in("", {"/bin/sh", "-c", cmd}, &out, 60000);
  std::vector<Row> rows;
  if (code != 0) {
    *error = "tshark ended with " + std::to_string(code) + ": " + out;
    return rows;
  }
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Row row;
    std::istringstream cells(line);
    std::string cell;
    for (const std::string& f : kFields) {
      if (!std::getline(cells, cell, '\t')) cell.clear();
      row[f] = cell;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first row from src with these field values; null when none.
const Row* find(const std::vector<Row>& rows, const std::string& src, const Row& want) {
  for (const Row& r : rows) {
    if (!src.empty() && r.at("eth.src") != src) continue;
    bool all = true;
    for (const auto& [k, v] : want) all = all && r.at(k) == v;
    if (all) return &r;
  }
  return nullptr;
}

std::string dump(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) {
    for (const std::string& f : kFields) s += r.at(f) + " | ";
    s += "\n";
  }
  return s;
}

// What an answer to request repeats of it (each run of the tool numbers its
// calls from 0 again, so the sequence alone is not enough).
Row answer_to(const Row& request) {
  Row want = {{"wiredial.kind", "2"}};
  for (const char* k : {"wiredial.service", "wiredial.command", "wiredial.sequence"}) want[k] = request.at(k);
  return want;
}

// The answer from the station to request: linked both ways, timed within
// the tool's 3 s wait.
void expect_linked(const std::vector<Row>& rows, const Row& request, const Row& answer) {
  EXPECT_EQ(answer.at("wiredial.request_in"), request.at("frame.number"));
  EXPECT_EQ(request.at("wiredial.response_in"), answer.at("frame.number"));
  EXPECT_EQ(answer.at("wiredial.sequence"), request.at("wiredial.sequence"));
  const double rtt = std::atof(answer.at("wiredial.time").c_str());
  EXPECT_GT(rtt, 0.0) << dump(rows);
  EXPECT_LT(rtt, 3.0);
}

TEST(WiresharkDissector, DecodesASessionTheStationRecorded) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  const std::string tshark = find_tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it); dissector not checked";

  e2e::lab lab;
  e2e::write_file(lab.path("f1500.bin"), e2e::pattern(1500, 9));
  e2e::write_file(lab.path("up20.bin"), e2e::pattern(20, 10));
  const std::string pcap = lab.path("session.pcap");
  std::string why;
  const pid_t pid = lab.start_station(kStation, {"--pcap", pcap, "--get", "1:1:" + lab.path("f1500.bin"), "--put",
                                                 "1:2:" + lab.path("in.bin")}, &why);
  ASSERT_GT(pid, 0) << why;
  const std::string target = "-t" + lab.mac(kStation);
  const std::string caller = lab.mac(kCaller), station = lab.mac(kStation);

  EXPECT_EQ(lab.tool({target}), station + ", code: 0, data: xxx\r\n");
  EXPECT_EQ(lab.tool({target, "-c5"}), station + ", code: -104\r\n");
  EXPECT_NE(lab.tool({target, "-s1", "-c1", "-d" + lab.rel("got.bin")}).find("download complete:      1500 bytes"),
            std::string::npos);
  EXPECT_NE(lab.tool({target, "-s1", "-c2", "-u" + lab.rel("up20.bin")}).find("upload compelte:         20 bytes"),
            std::string::npos);
  {
    e2e::raw_port port(lab.net(), kCaller);
    ASSERT_TRUE(port.ok());
    const auto dst = lab.net().mac(kStation);
    // A whole header and 4 payload bytes, below the 12-byte minimum.
    ASSERT_TRUE(port.send_short(dst, 0, 0, 0x5150, Bytes{'a', 'b', 'c', 'd'}));
    ASSERT_TRUE(port.receive(0x5150, std::chrono::milliseconds(2000)).has_value());
  }

  // The station still runs: what it recorded is already in the file.
  std::string error;
  const std::vector<Row> rows = dissect(tshark, pcap, &error);
  ASSERT_FALSE(rows.empty()) << error;
  SCOPED_TRACE(dump(rows));

  // The call and its answer.
  const Row* call = find(rows, caller, {{"wiredial.kind", "1"}, {"wiredial.service", "0"}, {"wiredial.command", "0"}});
  ASSERT_NE(call, nullptr);
  const Row* answer = find(rows, station, answer_to(*call));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->at("wiredial.result"), "0");
  expect_linked(rows, *call, *answer);

  // The call answered with -104, and the meaning of the code.
  const Row* refused = find(rows, station, {{"wiredial.kind", "2"}, {"wiredial.command", "5"}});
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->at("wiredial.result"), "-104");
  EXPECT_NE(refused->at("_ws.col.Info").find("result -104 (command not supported by the service)"), std::string::npos);
  const Row* refused_call = find(rows, caller, {{"wiredial.kind", "1"}, {"wiredial.command", "5"}});
  ASSERT_NE(refused_call, nullptr);
  expect_linked(rows, *refused_call, *refused);

  // The download: the first chunk request and answer, and the short last
  // chunk.
  const Row* chunk_request = find(rows, caller, {{"wiredial.kind", "1"}, {"wiredial.service", "1"},
                                                 {"wiredial.chunk.offset", "0"}, {"wiredial.chunk.length", "1024"}});
  ASSERT_NE(chunk_request, nullptr);
  EXPECT_NE(chunk_request->at("_ws.col.Info").find("Download chunk request"), std::string::npos);
  const Row* chunk = find(rows, station, answer_to(*chunk_request));
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->at("wiredial.chunk.offset"), "0");
  EXPECT_EQ(chunk->at("wiredial.chunk.length"), "1024");
  EXPECT_NE(chunk->at("_ws.col.Info").find("Download chunk answer"), std::string::npos);
  expect_linked(rows, *chunk_request, *chunk);
  EXPECT_NE(find(rows, station, {{"wiredial.kind", "2"}, {"wiredial.chunk.offset", "1024"}, {"wiredial.chunk.length", "476"}}),
            nullptr);

  // The upload: a chunk of 20 bytes and its acknowledgement.
  const Row* upload = find(rows, caller, {{"wiredial.kind", "1"}, {"wiredial.command", "2"}});
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->at("wiredial.chunk.offset") + "/" + upload->at("wiredial.chunk.length"), "0/20");
  EXPECT_NE(upload->at("_ws.col.Info").find("Upload chunk request"), std::string::npos);
  const Row* taken = find(rows, station, answer_to(*upload));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->at("wiredial.chunk.offset") + "/" + taken->at("wiredial.chunk.length"), "0/20");
  EXPECT_NE(taken->at("_ws.col.Info").find("Upload chunk answer"), std::string::npos);

  // A malformed frame that passes the capture filter is shown with an
  // expert error, not dropped.
  const Row* short_payload = find(rows, caller, {{"wiredial.sequence", "20816"}, {"wiredial.kind", "1"}});
  ASSERT_NE(short_payload, nullptr);
  EXPECT_EQ(short_payload->at("_ws.expert.message"), "Payload of 4 bytes; a frame carries 12 to 1152");

  // No frame that arrived whole is flagged.
  size_t flagged = 0;
  for (const Row& r : rows) flagged += !r.at("_ws.expert.message").empty();
  EXPECT_EQ(flagged, 1u);

  EXPECT_EQ(lab.stop_station(pid), 0) << lab.log(kStation);
}

// A frame cut inside the service header never reaches the station (the
// capture filter wants a whole header), so it is written to a file directly.
TEST(WiresharkDissector, FlagsAFrameCutInsideTheHeader) {
  const std::string tshark = find_tshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it); dissector not checked";
  char dir[] = "/tmp/wiredial-dissect-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/cut.pcap";
  // Destination, source, the type bytes, then two more.
  const Bytes cut{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0xAB, 0x10, 0x01, 0x00};
  {
    pal_capture_file* raw = nullptr;
    ASSERT_EQ(pal_capture_file_open(pcap.c_str(), &raw), 0);
    pal_capture_file_ptr file(raw);
    ASSERT_EQ(pal_capture_file_write(file.get(), cut), 0);
  }
  std::string error;
  const std::vector<Row> rows = dissect(tshark, pcap, &error);
  std::remove(pcap.c_str());
  rmdir(dir);
  ASSERT_EQ(rows.size(), 1u) << error;
  EXPECT_EQ(rows[0].at("_ws.expert.message"), "Truncated: 2 of the 34 service header bytes");
  EXPECT_EQ(rows[0].at("wiredial.service"), "1");
  EXPECT_NE(rows[0].at("_ws.col.Info").find("Truncated frame"), std::string::npos);
}

TEST(WiresharkDissector, StationRefusesACaptureFileItCannotCreate) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  e2e::lab lab;
  std::string out;
  const int code = lab.net().run_program(
      kStation, {e2e::station_path(), "-i", lab.net().ifname(), "--pcap", lab.path("no/such/dir/x.pcap")}, &out);
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("--pcap: cannot create"), std::string::npos) << out;
}

}  // namespace
