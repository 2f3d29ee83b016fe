// The capture network interface device: its file (call slot, options,
// close) on offline devices, and real calls between stations joined by a
// veth pair inside network namespaces made by the test.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vqueue.h"
#include "fs/vufs.h"
#include "platform/pal_capture.h"
#include "tests/core/vthread_fixture.h"
#include "tests/netif/netif_fixture.h"
#include "tests/platform/netns_fixture.h"

namespace {

// Tests the capture network interface device in two ways. Offline devices are published under a
// node through published_device; the test then calls, sets options and closes through the device's
// file, reads the frames it sends with take() and feeds in answers or requests with vnetif_inject.
// Wire tests build stations with netns_fixture before run_on_vthread: device_in puts a device on
// station 1, and station 0 talks to it through a published file or through a raw capture port. The
// recording and gated services share the global g_seen list and gate, so every test that uses them
// resets these before creating its device.
constexpr uint32_t kUserMode = VUFS_READ | VUFS_WRITE | VUFS_CALL | VUFS_SHARE_READ | VUFS_SHARE_WRITE |
                               VUFS_SHARE_CALL;

// An offline device published under a name of its own.
struct published_device {
  // Not owned: closing the publishing file destroys the device, so d is only valid while file is
  // open.
  vnetif* d = nullptr;
  vhandle file = nullptr;
  std::string path;
  // Uses EXPECT, so a failure is recorded and leaves file null; each test then asserts on file
  // before going on.
  explicit published_device(const char* name) {
    EXPECT_EQ(vnetif_create_offline(kOwnMac.data(), &d), 0);
    EXPECT_EQ(vnetif_publish(d, name, &file), 0);
    char p[VNETIF_PATH_SIZE];
    // The node path derived from the name, kept so that tests can open further files on the same
    // node.
    vnetif_node_path(name, p);
    path = p;
  }
  ~published_device() { close(); }
  // Clears d together with file, since closing the file ends the device; a second call, as from
  // the destructor, does nothing.
  void close() {
    if (file) vufs_close(file);
    file = nullptr;
    d = nullptr;
  }
  // Returns the next frame the device queued for sending, or empty when vnetif_take_output reports
  // non-zero. The returned buffer is freed here with std::free.
  Bytes take() {
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    if (vnetif_take_output(d, &buf, &len, 0) != 0) return {};
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
  }
};

// Calls through the device file as the tool does; the result of vufs_call
// (0, or the error slot's code).
verr_t file_call(vhandle file, test_call& call, uint32_t command, const Bytes& input = {}) {
  // The input goes at the start of the call's own buffer; len carries its size in and the output
  // size out, and the buffer size is the capacity.
  std::copy(input.begin(), input.end(), call.buf.begin());
  uint32_t len = static_cast<uint32_t>(input.size());
  // A call still waiting for its answer comes back false with VERR_PENDING, so tests expect that
  // code rather than 0.
  return vufs_call(file, command, call.buf.data(), &len, static_cast<uint32_t>(call.buf.size()), nullptr, call.iocb)
             ? 0
             : verr_get();
}

TEST(Vnetif, NodePath) {
  char p[VNETIF_PATH_SIZE];
  // An empty name and a null name both map to the "." node.
  vnetif_node_path("", p);
  EXPECT_STREQ(p, "/stub/dev/netif/.");
  vnetif_node_path(nullptr, p);
  EXPECT_STREQ(p, "/stub/dev/netif/.");
  vnetif_node_path("eth0", p);
  EXPECT_STREQ(p, "/stub/dev/netif/eth0");
  vnetif_node_path(std::string(100, 'n').c_str(), p);
  // The 16-character prefix leaves room for 47 characters of the name, so the path is cut to 63
  // characters.
  EXPECT_EQ(std::string(p), "/stub/dev/netif/" + std::string(63 - 16, 'n'));
}

TEST(Vnetif, CallThroughTheFileSendsAndCompletes) {
  run_on_vthread([] {
    published_device dev("offline-call");
    ASSERT_NE(dev.file, nullptr);
    test_call call(kPeerMac, 1);
    // An offline device has no wire, so the request stays pending until the test injects an
    // answer.
    EXPECT_EQ(file_call(dev.file, call, 0x77, text_bytes("in")), VERR_PENDING);
    const Bytes req = dev.take();
    ASSERT_FALSE(req.empty());
    // The command comes from the vufs_call argument and the service index from the test_call; the
    // input sits at payload byte 48.
    const vmac_header h = vmac_header_read(req);
    EXPECT_EQ(h.command, 0x77u);
    EXPECT_EQ(h.service_index, 1);
    EXPECT_EQ(req[48], 'i');
    // The injected answer carries 40 output bytes, 48 + 40 = 88 bytes in all, and those 40 bytes
    // come back as out_len.
    EXPECT_EQ(vnetif_inject(dev.d, answer_frame(req, kPeerMac, 0, Bytes(40, 'r')).data(), 88), 0);
    verr_t result = 1;
    ASSERT_EQ(viocb_wait(call.iocb, 10000, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call.fields()->out_len, 40u);

    // no_reply: completed at once with 0
    test_call quiet(kPeerMac);
    // A no_reply request is still sent, but it completes at once with 0, and its slot is
    // VMAC_SLOT_NONE because no answer is awaited.
    quiet.req.no_reply = 1;
    EXPECT_EQ(file_call(dev.file, quiet, 0), 0);
    EXPECT_EQ(quiet.poll(&result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vmac_header_read(dev.take()).slot, VMAC_SLOT_NONE);
  });
}

TEST(Vnetif, CallSlotRejectsBadDescriptors) {
  run_on_vthread([] {
    published_device dev("offline-bad");
    // Three descriptors the slot refuses: a zero destination MAC, service index 4, past the four
    // services 0..3, and no request descriptor in user_data.
    test_call zero_dst(Mac{}, 0), service4(kPeerMac, 4), no_desc(kPeerMac);
    no_desc.fields()->user_data = nullptr;
    for (test_call* c : {&zero_dst, &service4, &no_desc}) {
      EXPECT_EQ(file_call(dev.file, *c, 0), VERR_INVAL);
      verr_t result = 0;
      // The refused call also completes its iocb with VERR_INVAL, so a waiter on it is not left
      // hanging.
      EXPECT_EQ(c->poll(&result), 0);
      EXPECT_EQ(result, VERR_INVAL);
    }
    uint8_t buf[16];
    uint32_t len = 0;
    // Without an iocb the call fails at once.
    EXPECT_FALSE(vufs_call(dev.file, 0, buf, &len, sizeof buf, nullptr, nullptr));  // the iocb is required
    EXPECT_EQ(verr_get(), VERR_INVAL);
    // None of the refused calls put a frame on the output.
    EXPECT_TRUE(dev.take().empty());
  });
}

std::string option_name(vhandle file, uint32_t n, uint32_t size = 64) {
  char buf[64] = {};
  uint32_t len = size;
  // The name is asked for with VUFS_OPT_NAME set; size limits the buffer, and len comes back as
  // the length written, so a short size cuts the name.
  if (!vufs_getopt(file, n | VUFS_OPT_NAME, buf, &len)) return "error " + std::to_string(verr_get());
  return std::string(buf, len);
}

// Both helpers turn the boolean result into 0 or the error code; len is in-out, and the option
// tests check the value it holds afterwards.
verr_t getopt(vhandle file, uint32_t n, void* buf, uint32_t* len) { return vufs_getopt(file, n, buf, len) ? 0 : verr_get(); }
verr_t setopt(vhandle file, uint32_t n, const void* buf, uint32_t* len) {
  return vufs_setopt(file, n, buf, len) ? 0 : verr_get();
}

TEST(Vnetif, OptionNames) {
  run_on_vthread([] {
    published_device dev("offline-names");
    // Options 9..12 are service functions 0..3 and 13..16 are keys 0..3; only the first and last
    // of each group are named here.
    const std::pair<uint32_t, const char*> names[] = {
        {0, "ctrl block"},    {1, "output trigger"}, {2, "input queue"},  {3, "output queue"},
        {4, "input extractor"}, {5, "output injector"}, {6, "ip4 address"}, {7, "ip6 address"},
        {8, "mac address"},   {9, "mac svcfunc0"},   {12, "mac svcfunc3"}, {13, "mac svckey0"},
        {16, "mac svckey3"},  {17, "mtu"},           {18, "mtu6"},         {19, "link state"},
    };
    for (const auto& [n, name] : names) EXPECT_EQ(option_name(dev.file, n), name) << n;
    EXPECT_EQ(option_name(dev.file, 8, 3), "mac");  // cut to the buffer
    EXPECT_EQ(option_name(dev.file, 20), "error -27");
  });
}

TEST(Vnetif, OptionReadsAndWrites) {
  run_on_vthread([] {
    published_device dev("offline-opts");
    uint8_t buf[32] = {};
    struct Case {
      const char* what;
      bool write;
      uint32_t n;
      uint32_t len;
      verr_t rc;
      uint32_t out_len;
    } const cases[] = {
        {"read mac", false, 8, 32, 0, 6},
        {"read mac into 4 bytes", false, 8, 4, VERR_TOOSMALL, 4},
        {"read key never set", false, 13, 32, VERR_NOHANDLER, 32},
        {"read key into 8 bytes", false, 14, 8, VERR_TOOSMALL, 8},
        {"read function 0", false, 9, 8, 0, 8},
        {"read function into 4 bytes", false, 9, 4, VERR_TOOSMALL, 4},
        {"read queue", false, 3, 8, 0, 8},
        {"read unsupported", false, 1, 32, VERR_NOTSUP, 32},
        {"read 20", false, 20, 32, VERR_NOTFOUND, 32},
        {"write mac", true, 8, 6, VERR_NOTSUP, 6},
        {"write queue", true, 2, 8, VERR_NOTSUP, 8},
        {"write 20", true, 20, 8, VERR_NOTFOUND, 8},
        {"write a name", true, 8 | VUFS_OPT_NAME, 8, VERR_NOTSUP, 8},
        {"write a short key", true, 13, 15, VERR_INVAL, 15},
        {"write a short function", true, 10, 4, VERR_INVAL, 4},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      uint32_t len = c.len;
      // Errors leave len as passed in; a successful MAC read sets it to 6.
      EXPECT_EQ(c.write ? setopt(dev.file, c.n, buf, &len) : getopt(dev.file, c.n, buf, &len), c.rc);
      EXPECT_EQ(len, c.out_len);
    }
    uint32_t len = 6;
    ASSERT_EQ(getopt(dev.file, VNETIF_OPT_MAC, buf, &len), 0);
    // The option hands back the MAC the offline device was created with.
    EXPECT_EQ(Mac(std::to_array(reinterpret_cast<uint8_t(&)[6]>(buf))), kOwnMac);
    vhandle q = nullptr;
    len = 8;
    // The queue option yields a queue handle; a get with a wait of 0 returning VERR_PENDING shows
    // the queue is live and empty.
    ASSERT_EQ(getopt(dev.file, VNETIF_OPT_OUTPUT_QUEUE, &q, &len), 0);
    uint8_t* frame = nullptr;
    EXPECT_EQ(vqueue_get(q, &frame, 0), VERR_PENDING);  // a live, empty queue
    vnetif* self = nullptr;
    len = 8;
    // Calls the device's own getopt directly, with the device as its last argument; the control
    // block option hands back the device pointer.
    ASSERT_EQ(vnetif_devops(dev.d).getopt(nullptr, VNETIF_OPT_CTRL_BLOCK, &self, &len, nullptr, dev.d), 0);
    EXPECT_EQ(self, dev.d);
  });
}

// Answers with one output byte and result 0; the test looks only at the result.
int32_t answer_ok(uint32_t, uint8_t* data, uint32_t* length, uint32_t, const uint8_t*, vnetif*) {
  data[0] = 'k';
  *length = 1;
  return 0;
}

TEST(Vnetif, ServicesAndKeysSetThroughTheFileServeRequests) {
  run_on_vthread([] {
    published_device dev("offline-svc");
    const vmac_service_fn fn = answer_ok;
    uint32_t len = 8;
    // A function pointer takes 8 bytes here, and setopt leaves len at 8.
    ASSERT_EQ(setopt(dev.file, VNETIF_OPT_SVCFUNC0 + 3, &fn, &len), 0);
    EXPECT_EQ(len, 8u);
    vmac_service_fn back = nullptr;
    ASSERT_EQ(getopt(dev.file, VNETIF_OPT_SVCFUNC0 + 3, &back, &len), 0);
    EXPECT_EQ(back, fn);
    uint8_t key[16], other[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i + 1), other[i] = 0;
    len = 16;
    ASSERT_EQ(setopt(dev.file, VNETIF_OPT_SVCKEY0 + 3, key, &len), 0);
    uint8_t read_back[16] = {};
    ASSERT_EQ(getopt(dev.file, VNETIF_OPT_SVCKEY0 + 3, read_back, &len), 0);
    EXPECT_EQ(0, std::memcmp(read_back, key, 16));

    // Injects a service-3 request with key k and returns the answer's result, or 1 when no answer
    // was sent.
    auto serve = [&](const uint8_t* k) {
      vnetif_inject(dev.d, request_frame(kOwnMac, kPeerMac, 3, 0, {}, k).data(), VMAC_MIN_REQUEST);
      const Bytes a = dev.take();
      return a.empty() ? 1 : vmac_header_read(a).result;
    };
    EXPECT_EQ(serve(key), 0);
    // A request with a key other than the one set is answered with VMAC_ERR_KEY, not served.
    EXPECT_EQ(serve(other), VMAC_ERR_KEY);
    len = 16;
    ASSERT_EQ(setopt(dev.file, VNETIF_OPT_SVCKEY0 + 3, other, &len), 0);  // a zero key is still a key
    EXPECT_EQ(serve(other), 0);
    // After the key is replaced, the old key is refused.
    EXPECT_EQ(serve(key), VMAC_ERR_KEY);

    const vmac_service_fn none = nullptr;  // removing the built-in service
    len = 8;
    ASSERT_EQ(setopt(dev.file, VNETIF_OPT_SVCFUNC0, &none, &len), 0);
    vnetif_inject(dev.d, request_frame(kOwnMac, kPeerMac, 0, 0).data(), VMAC_MIN_REQUEST);
    // With function 0 cleared, a service-0 request is answered with VMAC_ERR_NO_FUNCTION.
    EXPECT_EQ(vmac_header_read(dev.take()).result, VMAC_ERR_NO_FUNCTION);
  });
}

TEST(Vnetif, ClosingThePublishingFileDestroysTheDevice) {
  run_on_vthread([] {
    published_device dev("offline-close");
    test_call call(kPeerMac);
    // A call left pending, to show what closing does to it.
    ASSERT_EQ(file_call(dev.file, call, 0), VERR_PENDING);

    // Another file on the same node: its close leaves the device alone.
    vhandle other = vufs_open(dev.path.c_str(), kUserMode, 0, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    vhandle second = vufs_open(dev.path.c_str(), kUserMode, 0, nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(vufs_close(second));
    verr_t result = 0;
    // Closing a file other than the publishing one leaves the call pending.
    EXPECT_EQ(call.poll(&result), VERR_PENDING);

    // Closing the publishing file destroys the device and completes the pending call with
    // VERR_DOWN.
    dev.close();
    ASSERT_EQ(call.poll(&result), 0);
    EXPECT_EQ(result, VERR_DOWN);
    // The node outlives the device while a file is open on it; it answers
    // without reaching the freed device.
    test_call late(kPeerMac);
    // Calls and option reads through the remaining file now get VERR_NOTSUP.
    EXPECT_EQ(file_call(other, late, 0), VERR_NOTSUP);
    uint8_t mac[6];
    uint32_t len = 6;
    EXPECT_EQ(getopt(other, VNETIF_OPT_MAC, mac, &len), VERR_NOTSUP);
    EXPECT_TRUE(vufs_close(other));
    // Once its last file closes the node is removed, and a later open fails with VERR_NOTFOUND.
    EXPECT_EQ(vufs_open(dev.path.c_str(), kUserMode, 0, nullptr, nullptr), nullptr);  // gone with its last file
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  });
}

// ---- on the wire, inside network namespaces ----------------------------------------

using device_ptr = std::unique_ptr<vnetif, void (*)(vnetif*)>;

// A device with threads on station i's interface, with fn as service 1 when
// given; null (a failure recorded) when it cannot be made.
device_ptr device_in(netns_fixture& net, size_t i, vmac_service_fn fn = nullptr) {
  vnetif* d = nullptr;
  {
    // The device is created while the thread is inside station i, so its adapter and the threads
    // it starts are bound to that station; the guard ends before returning.
    auto in = net.enter(i);
    EXPECT_EQ(vnetif_create(net.ifname(), &d), 0);
  }
  // From here vnetif_destroy ends the device when the pointer goes, including on early test exits.
  device_ptr guard(d, vnetif_destroy);
  if (d && fn) {
    const vufs_devops ops = vnetif_devops(d);
    uint32_t len = sizeof fn;
    // The device has no published file, so service 1 is set through its devops directly.
    EXPECT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 1, &fn, &len, nullptr, d), 0);
  }
  return guard;
}

TEST(VnetifWire, CallAnsweredByAnotherStation) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  run_on_vthread([&] {
    device_ptr station_guard = device_in(net, 1);
    vnetif* station = station_guard.get();
    ASSERT_NE(station, nullptr);
    // The device takes the MAC of the station's interface.
    EXPECT_EQ(Mac(std::to_array(reinterpret_cast<const uint8_t(&)[6]>(*vnetif_mac(station)))), net.mac(1));
    vhandle file = nullptr;
    {
      auto in = net.enter(0);
      // Station 0's side is a published device set up on its own interface, which returns its
      // file.
      ASSERT_EQ(vnetif_setup_on(net.ifname(), &file), 0);
    }
    struct Case {
      Mac to;
      uint16_t service;
      uint32_t command;
      verr_t result;
      uint32_t out_len;
    } const cases[] = {
        {net.mac(1), 0, 0, 0, 16},
        {net.mac(1), 0, 5, VMAC_ERR_BAD_COMMAND, 0},
        {net.mac(1), 1, 0, VMAC_ERR_NO_FUNCTION, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      test_call call(c.to, c.service);
      ASSERT_EQ(file_call(file, call, c.command, text_bytes("xyz")), VERR_PENDING);
      verr_t result = 1;
      ASSERT_EQ(viocb_wait(call.iocb, 30000, &result), 0);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(call.fields()->out_len, c.out_len);
      // The call records which station answered.
      EXPECT_EQ(Mac(std::to_array(call.req.responder_mac)), net.mac(1));
      if (c.result == 0) {
        EXPECT_EQ(std::string(call.buf.begin(), call.buf.begin() + 4), std::string("xxx\0", 4));
      }
    }
    // A broadcast call hears the one other station and stays open.
    {
      struct probe {
        vmac_request req{};
        std::atomic<int> answers{0};
      } p;
      // user_data points at p.req, the first member of probe, so the handler gets back to the
      // answer count by casting to probe.
      std::memcpy(p.req.dst_mac, kBroadcast.data(), 6);
      test_call call(kBroadcast);
      call.fields()->user_data = &p.req;
      call.fields()->handler = [](vhandle iocb, void*, void*) -> verr_t {
        auto* pr = reinterpret_cast<probe*>(viocb_fields(iocb)->user_data);
        // The handler runs for each completion, and only results of 0 are counted as answers.
        if (viocb_fields(iocb)->result == 0) pr->answers++;
        return 0;
      };
      ASSERT_EQ(file_call(file, call, 0), VERR_PENDING);
      verr_t result;
      // The broadcast call does not complete: the wait times out after the single answer from
      // station 1.
      EXPECT_EQ(viocb_wait(call.iocb, 3000, &result), VERR_TIMEOUT);
      EXPECT_EQ(p.answers.load(), 1);
      EXPECT_EQ(Mac(std::to_array(p.req.responder_mac)), net.mac(1));
    }
    EXPECT_TRUE(vufs_close(file));
  });
}

int32_t echo_service(uint32_t, uint8_t*, uint32_t* length, uint32_t, const uint8_t*, vnetif*) {
  // Leaves the payload unchanged, so the answer carries the request's own input; payloads shorter
  // than 8 bytes fail with -1.
  return *length >= 8 ? 0 : -1;  // answers the request's own payload
}

TEST(VnetifWire, ConcurrentCallersEachGetTheirOwnAnswers) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  run_on_vthread([&] {
    device_ptr station = device_in(net, 1, echo_service);
    ASSERT_NE(station, nullptr);
    vhandle file = nullptr;
    {
      auto in = net.enter(0);
      ASSERT_EQ(vnetif_setup_on(net.ifname(), &file), 0);
    }
    // Four threads make 100 calls each through the one file, and each thread reuses a single
    // test_call in turn.
    constexpr int kThreads = 4, kCalls = 100;
    std::atomic<int> good{0};
    {
      std::vector<std::unique_ptr<framework_thread>> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<framework_thread>([&, t] {
          test_call call(net.mac(1), 1);
          for (int i = 0; i < kCalls; ++i) {
            // Tags such as "t0-call0" are at least 8 bytes long, so echo_service accepts every one
            // of them.
            const std::string tag = "t" + std::to_string(t) + "-call" + std::to_string(i);
            // Failed or mismatched calls are skipped rather than asserted, and the final count
            // then shows how many went wrong.
            if (file_call(file, call, i, Bytes(tag.begin(), tag.end())) != VERR_PENDING) continue;
            verr_t result = 1;
            if (viocb_wait(call.iocb, 30000, &result) != 0 || result != 0) continue;
            const auto* out = reinterpret_cast<const char*>(call.buf.data());
            const bool mine = std::string(out, tag.size()) == tag;
            // The echoed request was padded up to VMAC_MIN_PAYLOAD, so the output length is that
            // minimum for tags shorter than it.
            if (mine && call.fields()->out_len == std::max<size_t>(tag.size(), VMAC_MIN_PAYLOAD)) good++;
          }
        }));
      }
    }
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_TRUE(vufs_close(file));
  });
}

// The commands of the answers that reach port for own, in arrival order,
// until count came or 10 s passed.
std::vector<uint32_t> answered_commands(pal_capture* port, const Mac& own, size_t count) {
  std::vector<uint32_t> answered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::span<const uint8_t> frame;
    // A positive result means a frame is ready, 0 means none, and a negative result is an error
    // that ends the loop.
    const verr_t r = pal_capture_next(port, &frame);
    EXPECT_GE(r, 0);
    if (r < 0) break;
    if (r == 0) {
      // With no frame, waits up to 10 ms for the capture fd to become readable instead of
      // spinning.
      pollfd p{pal_capture_fd(port), POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    // Only frames that station own accepts as answers count; its own requests seen on the port are
    // skipped.
    if (vmac_frame_accept(frame, std::span<const uint8_t, 6>(own)) == VMAC_KIND_ANSWER)
      answered.push_back(vmac_header_read(frame).command);
  }
  return answered;
}

// A raw port on station i's interface; none (a failure recorded) when it
// does not open.
pal_capture_ptr raw_port(netns_fixture& net, size_t i) {
  // Opened inside station i, so the port stays bound to that station's interface.
  auto in = net.enter(i);
  pal_capture* raw = nullptr;
  EXPECT_EQ(pal_capture_open(net.ifname(), &raw), 0);
  return pal_capture_ptr(raw);
}

// Sends count requests for service 1, commands 0..count-1, from station 0 to
// station 1 back to back. False when one was refused.
bool send_requests(pal_capture* port, netns_fixture& net, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Each request goes from station 0 to station 1 for service 1, with the loop index as its
    // command.
    if (pal_capture_send(port, request_frame(net.mac(1), net.mac(0), 1, i)) != 0) return false;
  }
  return true;
}

// Commands in the order the service saw them; every 16th takes a while, so
// that later frames queue up behind it while others go straight through.
std::mutex g_seen_lock;
std::vector<uint32_t> g_seen;
int32_t recording_service(uint32_t command, uint8_t*, uint32_t* length, uint32_t, const uint8_t*, vnetif*) {
  // The 2 ms delay on every 16th command lets later frames pile up behind it.
  if (command % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard g(g_seen_lock);
  g_seen.push_back(command);
  *length = 0;
  return 0;
}

// Every one of the count requests of send_requests was served and answered,
// both in the order sent.
void expect_served_in_order(pal_capture* port, const Mac& own, uint32_t count) {
  // Both the answers on the wire and the order the service saw must be exactly 0..count-1.
  const std::vector<uint32_t> answered = answered_commands(port, own, count);
  std::vector<uint32_t> expected(count);
  for (uint32_t i = 0; i < count; ++i) expected[i] = i;
  EXPECT_EQ(answered, expected);
  std::lock_guard g(g_seen_lock);
  EXPECT_EQ(g_seen, expected);
}

// A burst of requests reaches the service in arrival order, and the answers
// leave in the order they were queued.
TEST(VnetifWire, BurstOfRequestsIsServedAndAnsweredInOrder) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  // g_seen is global and kept between tests, so it is cleared before the device can serve.
  g_seen.clear();
  run_on_vthread([&] {
    device_ptr station = device_in(net, 1, recording_service);
    ASSERT_NE(station, nullptr);
    pal_capture_ptr port = raw_port(net, 0);
    ASSERT_NE(port, nullptr);
    constexpr uint32_t kBurst = 100;  // less than the receive queue holds
    ASSERT_TRUE(send_requests(port.get(), net, kBurst));
    expect_served_in_order(port.get(), net.mac(0), kBurst);
  });
}

// A service that holds up the device's engine at command 5 until the test
// opens the gate, then records commands like recording_service.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
int32_t gated_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity, const uint8_t* frame,
                      vnetif* d) {
  // Command 5 blocks the device's engine until the gate opens; the 20 s limit keeps a failed test
  // from hanging.
  if (command == 5) {
    std::unique_lock g(g_gate_lock);
    g_gate_cv.wait_for(g, std::chrono::seconds(20), [] { return g_gate_open; });
  }
  return recording_service(command, data, length, capacity, frame, d);
}

// CPU time of the whole process, user plus system, in seconds.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While the engine is held up, a burst three times the receive queue waits
// in the queue and the adapter's buffer without the I/O loop spinning; once
// it goes on, every request is served and answered, in order.
TEST(VnetifWire, BurstLargerThanTheQueueWaitsInTheAdapterWhileTheEngineIsHeldUp) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(2);
  g_seen.clear();
  // The gate is global too, so it is closed again before the device starts.
  g_gate_open = false;
  run_on_vthread([&] {
    device_ptr station = device_in(net, 1, gated_service);
    ASSERT_NE(station, nullptr);
    pal_capture_ptr port = raw_port(net, 0);
    ASSERT_NE(port, nullptr);
    // Three times the receive queue, so frames must also wait in the adapter's buffer.
    constexpr uint32_t kBurst = 3 * VNETIF_QUEUE_LENGTH;
    ASSERT_TRUE(send_requests(port.get(), net, kBurst));
    // Gives the engine time to stall at command 5 and the queue to fill before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue fills up
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Over the 400 ms, using a quarter or more of the wall time counts as the I/O loop spinning
    // while no frame can be taken.
    EXPECT_LT(cpu, wall / 4) << "the device used the CPU while it could take no frame";
    {
      // Set under the lock so that the waiting predicate sees it, then notify.
      std::lock_guard g(g_gate_lock);
      g_gate_open = true;
    }
    g_gate_cv.notify_all();
    expect_served_in_order(port.get(), net.mac(0), kBurst);
  });
}

TEST(VnetifWire, EmptyNamePicksTheEthernetAdapterAndUnknownNamesFail) {
  NETNS_SKIP_UNLESS_AVAILABLE();
  netns_fixture net(1);
  run_on_vthread([&] {
    auto in = net.enter(0);
    vhandle file = nullptr;
    // An unknown interface name fails and leaves file null.
    EXPECT_EQ(vnetif_setup_on("nosuch0", &file), VERR_NOTFOUND);
    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(vnetif_setup_on("", &file), 0);
    // An empty name publishes the "." node, which a user can open.
    vhandle user = vufs_open("/stub/dev/netif/.", kUserMode, 0, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(vufs_close(user));
    uint8_t mac[6];
    uint32_t len = 6;
    ASSERT_TRUE(vufs_getopt(file, VNETIF_OPT_MAC, mac, &len));
    EXPECT_EQ(Mac(std::to_array(mac)), net.mac(0));
    EXPECT_TRUE(vufs_close(file));
    // Closing the setup file removes the node as well.
    EXPECT_EQ(vufs_open("/stub/dev/netif/.", kUserMode, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  });
}

}  // namespace
