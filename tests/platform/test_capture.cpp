// Capture and adapter layers. The tests that touch frames or adapters run only
// inside network namespaces built by netns_fixture; the machine's own
// interfaces are never opened.
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/pal_adapters.h"
#include "platform/pal_capture.h"
#include "tests/platform/netns_fixture.h"

namespace {

using Frame = std::vector<uint8_t>;

// Only the four fields the pick rules look at are set; every other member, the MAC bytes included,
// keeps its default.
pal_adapter adapter(const char* name, bool ethernet, uint8_t mac_len, bool running) {
  pal_adapter a;
  a.name = name;
  a.ethernet = ethernet;
  a.mac_len = mac_len;
  a.running = running;
  return a;
}

// With an empty or null name, lo is skipped (not Ethernet), down0 (not running) and short0 (a
// 4-byte MAC). broken0 is offered but fails to open, so eth0 at index 4 wins and eth1 is never
// offered.
TEST(PalAdapters, PickTriesCandidatesInOrder) {
  const std::vector<pal_adapter> list = {
      adapter("lo", false, 6, true),     adapter("down0", true, 6, false), adapter("short0", true, 4, true),
      adapter("broken0", true, 6, true), adapter("eth0", true, 6, true),   adapter("eth1", true, 6, true),
  };
  struct Case {
    const char* name;
    int expected;
    // The adapter names the open callback was handed, in order. An empty list means the pick
    // refused before trying any adapter.
    std::vector<std::string> tried;
  } const cases[] = {
      {"", 4, {"broken0", "eth0"}},  // first Ethernet, 6 bytes, running, that opens
      {nullptr, 4, {"broken0", "eth0"}},
      {"lo", 0, {"lo"}},        // a name picks any kind of adapter
      {"down0", 1, {"down0"}},  // ... also one that is down
      {"ETH0", -1, {}},         // names match with case
      {"broken0", -1, {"broken0"}},
      {"eth", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    std::vector<std::string> tried;
    // The callback records each offered adapter and reports a successful open for all but broken0.
    // The test thereby checks both the returned index and the order of attempts.
    const int got = pal_adapters_pick(list, c.name, [&](const pal_adapter& a) {
      tried.push_back(a.name);
      return a.name != "broken0";
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(tried, c.tried);
  }
  // When no candidate opens, a default pick gives -1 rather than an adapter that merely matched.
  EXPECT_EQ(pal_adapters_pick(list, "", [](const pal_adapter&) { return false; }), -1);
}

TEST(PalCapture, RejectsMissingArguments) {
  // The output is preset to a non-null value that is never dereferenced. The next check then shows
  // that a refused open clears it to null.
  pal_capture* cap = reinterpret_cast<pal_capture*>(1);
  EXPECT_EQ(pal_capture_open(nullptr, &cap), VERR_INVAL);
  EXPECT_EQ(cap, nullptr);
  cap = reinterpret_cast<pal_capture*>(1);
  EXPECT_EQ(pal_capture_open("", &cap), VERR_INVAL);  // would be every adapter at once
  EXPECT_EQ(cap, nullptr);
  EXPECT_EQ(pal_capture_open("wd0", nullptr), VERR_INVAL);
  std::span<const uint8_t> frame;
  EXPECT_EQ(pal_capture_next(nullptr, &frame), VERR_INVAL);
  const uint8_t bytes[14] = {};
  EXPECT_EQ(pal_capture_send(nullptr, bytes), VERR_INVAL);
  EXPECT_EQ(pal_capture_fd(nullptr), -1);
  // Closing null has nothing to check; the call just has to return.
  pal_capture_close(nullptr);
  pal_adapter chosen;
  EXPECT_EQ(pal_adapters_choose("x", nullptr, &cap), VERR_INVAL);
  EXPECT_EQ(pal_adapters_choose("x", &chosen, nullptr), VERR_INVAL);
  EXPECT_EQ(pal_adapters_list(nullptr), VERR_INVAL);
}

// Builds a 14-byte header (destination, source, type bytes 0xAB 0x10) followed by payload bytes
// seed + i*7, truncated to 8 bits. Different seeds give different payloads: with seed 1, byte 14
// is 1 + 98 = 99, while with seed 2 it is 100.
Frame make_frame(const std::array<uint8_t, 6>& to, const std::array<uint8_t, 6>& from, size_t size, uint8_t seed) {
  Frame f(size);
  std::copy(to.begin(), to.end(), f.begin());
  std::copy(from.begin(), from.end(), f.begin() + 6);
  f[12] = 0xAB;
  f[13] = 0x10;
  for (size_t i = 14; i < size; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

// Reads frames from cap, waiting on its descriptor, until `wanted` arrives or
// the time is up. Every frame read is appended to *seen.
bool receive(pal_capture* cap, const Frame& wanted, std::vector<Frame>* seen, int timeout_ms = 3000) {
  // The deadline is fixed once, so the total wait stays bounded however many unwanted frames
  // arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::span<const uint8_t> frame;
    const verr_t r = pal_capture_next(cap, &frame);
    if (r < 0) {
      ADD_FAILURE() << "pal_capture_next failed: " << r;
      return false;
    }
    // A result of 1 means a frame was returned. Any other non-negative result means nothing is
    // waiting, and the loop falls through to wait.
    if (r == 1) {
      seen->emplace_back(frame.begin(), frame.end());
      if (seen->back() == wanted) return true;
      continue;
    }
    // The time left is recomputed on every pass. The poll result is ignored, because the loop
    // rereads the capture and rechecks the deadline either way.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{pal_capture_fd(cap), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Everything cap has waiting now.
std::vector<Frame> drain(pal_capture* cap) {
  std::vector<Frame> seen;
  std::span<const uint8_t> frame;
  while (pal_capture_next(cap, &frame) == 1) seen.emplace_back(frame.begin(), frame.end());
  return seen;
}

bool contains(const std::vector<Frame>& frames, const Frame& f) {
  return std::find(frames.begin(), frames.end(), f) != frames.end();
}

pal_capture_ptr open_in(netns_fixture& net, size_t station) {
  // The capture is opened while the `inside` guard is alive, so it is made in that station's
  // namespace on its interface. If the open fails, a null pointer is returned after the recorded
  // failure.
  auto inside = net.enter(station);
  pal_capture* cap = nullptr;
  EXPECT_EQ(pal_capture_open(net.ifname(), &cap), 0);
  return pal_capture_ptr(cap);
}

TEST(NetnsAdapters, StationListsItsInterfaceAndChoosesIt) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  auto inside = net.enter(1);
  const auto mac = net.mac(1);

  std::vector<pal_adapter> list;
  ASSERT_EQ(pal_adapters_list(&list), 0);
  // A fresh station namespace holds exactly two interfaces: lo first, then the veth end wd0.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_FALSE(list[0].ethernet);
  EXPECT_EQ(list[1].name, "wd0");
  EXPECT_TRUE(list[1].ethernet);
  EXPECT_TRUE(list[1].running);
  ASSERT_EQ(list[1].mac_len, 6);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), list[1].mac));

  pal_adapter chosen;
  pal_capture* raw = nullptr;
  // An empty name takes the default rule, and the only running 6-byte Ethernet interface is wd0.
  ASSERT_EQ(pal_adapters_choose("", &chosen, &raw), 0);
  pal_capture_ptr cap(raw);
  EXPECT_EQ(chosen.name, "wd0");
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), chosen.mac));
  EXPECT_GE(pal_capture_fd(cap.get()), 0);

  // A different case, an absent name and a prefix are all not-found, and each clears the output.
  for (const char* name : {"WD0", "wd1", "wd"}) {
    raw = reinterpret_cast<pal_capture*>(1);
    EXPECT_EQ(pal_adapters_choose(name, &chosen, &raw), VERR_NOTFOUND) << name;
    EXPECT_EQ(raw, nullptr);
  }
  // Opening an unknown name directly is reported as a system error, whereas choosing it is
  // reported as not-found.
  EXPECT_EQ(pal_capture_open("wd1", &raw), VERR_SYSTEM);
  EXPECT_EQ(raw, nullptr);

  // Down, the interface is no longer a default candidate.
  net.ip(1, {"link", "set", "wd0", "down"});
  ASSERT_EQ(pal_adapters_list(&list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].running);
  // wd0 is still listed while down, but it is no longer a default candidate.
  EXPECT_EQ(pal_adapters_choose("", &chosen, &raw), VERR_NOTFOUND);
}

// Frames of several sizes cross the veth pair whole. Only incoming frames are
// captured: a second capture on the sender's interface sees the answer but not
// the request. An oversized frame is refused.
TEST(NetnsCapture, FramesCrossTheLinkInboundOnly) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  pal_capture_ptr a = open_in(net, 0);
  // A second capture on the sending interface shows that no capture, not just the sending one,
  // sees outgoing frames.
  pal_capture_ptr a_watch = open_in(net, 0);
  pal_capture_ptr b = open_in(net, 1);
  ASSERT_TRUE(a && a_watch && b);

  uint8_t seed = 1;
  // The sizes are a bare header, the 60-byte minimum Ethernet payload frame, and 1514 (a header
  // plus 1500 bytes). The seed advances twice per size, so request and answer always differ.
  for (size_t size : {14, 60, 1514}) {
    SCOPED_TRACE(size);
    const Frame request = make_frame(net.mac(1), net.mac(0), size, seed++);
    const Frame answer = make_frame(net.mac(0), net.mac(1), size, seed++);
    std::vector<Frame> seen_a, seen_watch, seen_b;

    ASSERT_EQ(pal_capture_send(a.get(), request), 0);
    ASSERT_TRUE(receive(b.get(), request, &seen_b));
    ASSERT_EQ(pal_capture_send(b.get(), answer), 0);
    // The answer left b after the request left a: had station 0 captured its
    // outgoing request, it would come before the answer.
    ASSERT_TRUE(receive(a.get(), answer, &seen_a));
    ASSERT_TRUE(receive(a_watch.get(), answer, &seen_watch));
    EXPECT_FALSE(contains(seen_a, request));
    EXPECT_FALSE(contains(seen_watch, request));
    // Whatever else b has waiting must not include the answer it sent itself.
    const std::vector<Frame> rest_b = drain(b.get());
    EXPECT_FALSE(contains(rest_b, answer));
  }

  // 2000 bytes is over the link's frame size while 1514 passed, so the send fails at the system. A
  // zero-length send is refused before that, as an invalid argument.
  const Frame oversized = make_frame(net.mac(1), net.mac(0), 2000, 0);
  EXPECT_EQ(pal_capture_send(a.get(), oversized), VERR_SYSTEM);
  const uint8_t empty[1] = {};
  EXPECT_EQ(pal_capture_send(a.get(), std::span<const uint8_t>(empty, 0)), VERR_INVAL);
}

// With the protocol's filter only frames the engine could take reach the
// process: the right type bytes, at least a header long, from an individual
// address, to this station or a group.
TEST(NetnsCapture, AcceptOnlyLetsThroughTheProtocolsFramesToThisStation) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  pal_capture_ptr a = open_in(net, 0);
  pal_capture_ptr b = open_in(net, 1);
  ASSERT_TRUE(a && b);
  const auto own = net.mac(1);
  const std::array<uint8_t, 6> other = {0x02, 0, 0, 0, 0, 0x09};
  const std::array<uint8_t, 6> group = {0x01, 0x00, 0x5e, 0, 0, 1};
  const std::array<uint8_t, 6> broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  const uint8_t type[2] = {0xAB, 0x10};
  // b now accepts only frames with these type bytes, addressed to its own MAC or a group, and at
  // least 48 bytes long.
  ASSERT_EQ(pal_capture_accept_only(b.get(), type, own.data(), 48), 0);

  struct Case {
    const char* what;
    Frame frame;
    bool passes;
  };
  // Rewrites only the two type bytes, leaving addresses and payload as made.
  auto typed = [](Frame f, uint8_t t0, uint8_t t1) {
    f[12] = t0;
    f[13] = t1;
    return f;
  };
  // Each failing case breaks one rule. 47 against 48 bytes tests the length bound; a source with
  // the group bit is refused; swapped type bytes show that byte order matters.
  std::vector<Case> cases = {
      {"to this station", make_frame(own, net.mac(0), 60, 2), true},
      {"broadcast", make_frame(broadcast, net.mac(0), 60, 3), true},
      {"group", make_frame(group, net.mac(0), 1200, 4), true},
      {"exactly a header", make_frame(own, net.mac(0), 48, 5), true},
      {"shorter than a header", make_frame(own, net.mac(0), 47, 6), false},
      {"other station", make_frame(other, net.mac(0), 60, 7), false},
      {"group source", make_frame(own, group, 60, 8), false},
      {"IPv4 type", typed(make_frame(own, net.mac(0), 60, 9), 0x08, 0x00), false},
      {"swapped type bytes", typed(make_frame(own, net.mac(0), 60, 10), 0x10, 0xAB), false},
  };
  for (const Case& c : cases) ASSERT_EQ(pal_capture_send(a.get(), c.frame), 0) << c.what;
  // This passing frame is sent after every case. Once it is received, seen holds what got through
  // ahead of it.
  const Frame last = make_frame(own, net.mac(0), 64, 11);
  ASSERT_EQ(pal_capture_send(a.get(), last), 0);
  std::vector<Frame> seen;
  ASSERT_TRUE(receive(b.get(), last, &seen));
  for (const Case& c : cases) EXPECT_EQ(contains(seen, c.frame), c.passes) << c.what;

  // Each required pointer, when null, is refused as an invalid argument.
  EXPECT_EQ(pal_capture_accept_only(nullptr, type, own.data(), 48), VERR_INVAL);
  EXPECT_EQ(pal_capture_accept_only(b.get(), nullptr, own.data(), 48), VERR_INVAL);
  EXPECT_EQ(pal_capture_accept_only(b.get(), type, nullptr, 48), VERR_INVAL);
}

// Three stations on one segment; code and programs run in a child see their
// own station; everything is gone when the fixture goes.
TEST(NetnsFixture, ThreeStationsShareOneSegmentAndAreRemoved) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  std::vector<std::string> paths;
  {
    // The inner scope ends the fixture before the namespace paths are checked.
    netns_fixture net(3);
    for (size_t i = 0; i < net.size(); ++i) paths.push_back(net.ns_path(i));
    pal_capture_ptr caps[3] = {open_in(net, 0), open_in(net, 1), open_in(net, 2)};
    for (const auto& c : caps) ASSERT_TRUE(c);

    const Frame broadcast = make_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, net.mac(0), 60, 9);
    ASSERT_EQ(pal_capture_send(caps[0].get(), broadcast), 0);
    std::vector<Frame> seen1, seen2;
    EXPECT_TRUE(receive(caps[1].get(), broadcast, &seen1));
    EXPECT_TRUE(receive(caps[2].get(), broadcast, &seen2));

    const auto expected_mac = net.mac(2);
    // The lambda runs in a child inside station 2, and its return becomes code. 10, 11 and 12
    // separate a failed listing, a wrong MAC and a missing wd0.
    const int code = net.run(2, [&] {
      std::vector<pal_adapter> list;
      if (pal_adapters_list(&list) != 0) return 10;
      for (const pal_adapter& a : list) {
        if (a.name == "wd0") return std::equal(expected_mac.begin(), expected_mac.end(), a.mac) ? 0 : 11;
      }
      return 12;
    });
    EXPECT_EQ(code, 0);

    std::string out;
    // The ip tool run inside station 1 must report station 1's MAC, showing that programs also see
    // their own station.
    EXPECT_EQ(net.run_program(1, {netns_fixture::ip_tool(), "-o", "link", "show", "wd0"}, &out), 0);
    EXPECT_NE(out.find(net.mac_text(1)), std::string::npos) << out;

    // The child blocks in pause until signalled. stop is expected to report death by SIGTERM as
    // 128 plus the signal number.
    const pid_t sleeper = net.spawn(1, [] {
      pause();
      return 0;
    });
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(net.stop(sleeper), 128 + SIGTERM);
  }
  // With the fixture gone, none of the namespace paths may remain.
  for (const std::string& p : paths) {
    struct stat st {};
    EXPECT_NE(stat(p.c_str(), &st), 0) << p << " still exists";
  }
}

}  // namespace
