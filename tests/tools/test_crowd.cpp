// Discovery on a crowded segment: wiredial's broadcast call answered by
// 2,000 stations at once (the crowd emulator, in the other namespace of a
// veth pair) lists every one of them exactly once, with its data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/platform/netns_fixture.h"
#include "tests/tools/crowd_emulator.h"

namespace {

// The crowd answers as stations 0 to 1999, so from 0a:c0:00:00:00:01 up to 0a:c0:00:00:07:d0 (2000
// is 0x7d0).
constexpr uint32_t kStations = 2000;

// The lines of out, each ended by CR LF; false when a line is unterminated.
bool split_lines(const std::string& out, std::vector<std::string>* lines) {
  // An empty output yields true with no lines; "a\r\nb" pushes "a" and then returns false.
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find("\r\n", at);
    if (end == std::string::npos) return false;
    lines->push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return true;
}

TEST(CrowdDiscovery, EveryStationOfABurstIsListedOnceWithItsData) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  // The emulator writes one byte here only after its socket is bound, so wiredial's broadcast is
  // sent only once the crowd can hear it.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t crowd = net.spawn(1, [&] {
    close(ready[0]);
    crowd::emulator e;
    std::string why;
    if (!e.open(net.ifname(), &why)) {
      std::fprintf(stderr, "crowd: %s\n", why.c_str());
      return 2;
    }
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) return 3;
    // Exit codes: 0 when the socket took all 2000 answers, 1 when it took fewer or no request
    // came, 2 when the socket failed to open, 3 when the ready byte could not be written.
    return e.answer_next_call(kStations, 20000) == kStations ? 0 : 1;
  });
  close(ready[1]);
  ASSERT_GT(crowd, 0);
  pollfd p{ready[0], POLLIN, 0};
  char go = 0;
  const bool listening = poll(&p, 1, 10000) == 1 && read(ready[0], &go, 1) == 1;
  close(ready[0]);
  ASSERT_TRUE(listening) << "the crowd did not start (exit " << net.wait(crowd, 1000) << ")";

  std::string out;
  const int code = net.run_program(0, {WIREDIAL_BIN, std::string("-i") + net.ifname(), "-tff:ff:ff:ff:ff:ff"},
                                   &out, 60000);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(net.wait(crowd, 10000), 0) << "the crowd did not send all its answers";

  std::vector<std::string> lines;
  ASSERT_TRUE(split_lines(out, &lines)) << "unterminated line at the end of the output";
  // Each listed line is erased once matched to a station, so whatever stays in seen is a line no
  // station sent.
  std::map<std::string, int> seen;
  for (const std::string& l : lines) ++seen[l];
  std::vector<std::string> missing, repeated;
  for (uint32_t k = 0; k < kStations; ++k) {
    const auto it = seen.find(crowd::station_line(k));
    if (it == seen.end()) {
      missing.push_back(crowd::station_mac_text(k));
      continue;
    }
    if (it->second != 1) repeated.push_back(crowd::station_mac_text(k));
    seen.erase(it);
  }
  EXPECT_EQ(lines.size(), kStations);
  // gtest evaluates the streamed message only on failure, so front() and begin() are reached only
  // when the container is not empty.
  EXPECT_TRUE(missing.empty()) << missing.size() << " stations not listed, first " << missing.front();
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " stations listed more than once, first " << repeated.front();
  EXPECT_TRUE(seen.empty()) << seen.size() << " lines no station answered, first: " << seen.begin()->first;
}

}  // namespace
