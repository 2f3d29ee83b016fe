// The MAC service engine on offline devices: calls and their answers, the
// request path with its service checks, many-answer calls, and the drops.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/vqueue.h"
#include "netif/vmac_engine.h"
#include "tests/core/vthread_fixture.h"
#include "tests/netif/netif_fixture.h"

namespace {

// Each test reads a frame's header through this one short name.
vmac_header header_of(const Bytes& frame) { return vmac_header_read(frame); }

// A call goes out as a single request frame built from its descriptor and iocb fields, stays
// pending until the matching answer is injected, and then leaves its slot free for the next call
// on the same device.
TEST(VmacEngine, CallSendsRequestAndItsAnswerCompletesIt) {
  run_on_vthread([] {
    offline_device dev;
    test_call call(kPeerMac, 2);
    // All 16 key bytes are filled so that checking the last one shows the whole key reached the
    // header.
    std::memset(call.req.key, 0x5a, 16);
    // VERR_PENDING means the call waits for an answer; test_call::send completes the iocb at once
    // only for other codes.
    ASSERT_EQ(call.send(dev.d, 0x01020304, text_bytes("hello")), VERR_PENDING);

    const Bytes req = dev.take();
    ASSERT_EQ(req.size(), VMAC_MIN_REQUEST);  // 5 bytes of input, zero-filled to 12
    const vmac_header h = header_of(req);
    EXPECT_EQ(Mac(std::to_array(h.dst_mac)), kPeerMac);
    EXPECT_EQ(Mac(std::to_array(h.src_mac)), kOwnMac);
    EXPECT_EQ(h.service_index, 2);
    EXPECT_EQ(h.kind, VMAC_KIND_REQUEST);
    EXPECT_EQ(h.slot, 0);
    EXPECT_EQ(h.command, 0x01020304u);
    EXPECT_EQ(h.key[15], 0x5a);
    // The engine picks the sequence and writes it back into the descriptor, so the caller can
    // match it against the frame.
    EXPECT_EQ(call.req.sequence, h.sequence);
    EXPECT_EQ(std::string(req.begin() + 48, req.begin() + 53), "hello");

    // The answer lands in the caller's buffer; a short answer has 16 bytes.
    EXPECT_EQ(dev.inject(answer_frame(req, kPeerMac, 0, text_bytes("abc"))), 0);
    // Preset to a non-zero value so the check below proves that poll really wrote the success
    // result.
    verr_t result = 1;
    ASSERT_EQ(call.poll(&result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call.fields()->out_len, 16u);
    EXPECT_EQ(std::string(call.buf.begin(), call.buf.begin() + 3), "abc");
    // The engine fills responder_mac from the answer's source address.
    EXPECT_EQ(Mac(std::to_array(call.req.responder_mac)), kPeerMac);
    EXPECT_TRUE(dev.take().empty());  // answers are never answered

    // The slot is free again and sequences follow each other.
    ASSERT_EQ(call.send(dev.d, 9), VERR_PENDING);
    // Slot 0 is handed out again, so the first call gave it back when its answer completed it.
    const vmac_header h2 = header_of(dev.take());
    EXPECT_EQ(h2.slot, 0);
    EXPECT_EQ(h2.sequence, h.sequence + 1);
    EXPECT_EQ(h2.command, 9u);
  });
}

// Each case answers a fresh call with `output` bytes and `result`, then checks what the caller
// sees. For example, 100 bytes into a capacity of 10 give out_len 10 and the first 10 bytes. An
// empty success gives 16 zero-filled bytes, and a failure gives out_len 0.
TEST(VmacEngine, AnswerResultAndLengthReachTheCaller) {
  struct Case {
    int32_t result;
    size_t output;
    uint32_t capacity;
    uint32_t expected_len;
  } const cases[] = {
      {0, 100, 1152, 100},    // whole payload
      {0, 100, 10, 10},       // cut to the capacity
      {0, 1152, 1152, 1152},  // the largest
      {0, 0, 1152, 16},       // zero fill of a short answer
      {-5, 0, 1152, 0},       // a failure carries no data
  };
  // One device serves every case; each test_call is destroyed at the end of its iteration, which
  // ends the call.
  run_on_vthread([&] {
    offline_device dev;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "result " << c.result << " output " << c.output << " cap " << c.capacity);
      test_call call(kPeerMac, 1, c.capacity);
      ASSERT_EQ(call.send(dev.d, 3), VERR_PENDING);
      Bytes output(c.output);
      // The pattern i*7+1 (wrapping past 255) makes a shifted or misplaced copy fail the
      // comparison.
      for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i * 7 + 1);
      dev.inject(answer_frame(dev.take(), kPeerMac, c.result, output));
      verr_t result = 1;
      ASSERT_EQ(call.poll(&result), 0);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(call.fields()->out_len, c.expected_len);
      // Bytes are compared only when the answer carried at least expected_len real bytes; the
      // zero-fill case has nothing to compare against.
      if (c.result == 0 && c.output >= c.expected_len) {
        EXPECT_TRUE(std::equal(call.buf.begin(), call.buf.begin() + c.expected_len, output.begin()));
      }
    }
  });
}

// 2000 bytes of input are cut to a full VMAC_MAX_FRAME request, while a call with no input still
// sends VMAC_MIN_REQUEST bytes with a zeroed payload.
TEST(VmacEngine, LongInputIsCutAndMissingInputIsZeroFilled) {
  run_on_vthread([] {
    offline_device dev;
    test_call call(kPeerMac, 0, 2000);
    ASSERT_EQ(call.send(dev.d, 0, Bytes(2000, 0x33)), VERR_PENDING);
    EXPECT_EQ(dev.take().size(), VMAC_MAX_FRAME);
    call.release();

    test_call empty(kPeerMac);
    ASSERT_EQ(empty.send(dev.d, 0), VERR_PENDING);
    const Bytes req = dev.take();
    ASSERT_EQ(req.size(), VMAC_MIN_REQUEST);
    // The payload starts at byte 48; with no input, all 12 of its bytes must be zero.
    EXPECT_EQ(Bytes(req.begin() + 48, req.end()), Bytes(12, 0));
  });
}

// Eight waiting calls take slots 0 to 7 in order. A ninth call fails with VERR_FULL and sends
// nothing, then succeeds once call 3 ends and slot 3 becomes the only free one.
TEST(VmacEngine, NinthWaitingCallFailsUntilOneEnds) {
  run_on_vthread([] {
    offline_device dev;
    std::vector<std::unique_ptr<test_call>> calls;
    // The calls are held by pointer because test_call can be neither copied nor moved: its iocb's
    // user_data points at its own req.
    for (int i = 0; i < 9; ++i) calls.push_back(std::make_unique<test_call>(kPeerMac));
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(calls[i]->send(dev.d, 0), VERR_PENDING);
      EXPECT_EQ(header_of(dev.take()).slot, i);
    }
    EXPECT_EQ(calls[8]->send(dev.d, 0), VERR_FULL);
    EXPECT_TRUE(dev.take().empty());

    calls[3]->release();  // its death empties slot 3
    ASSERT_EQ(calls[8]->send(dev.d, 0), VERR_PENDING);
    EXPECT_EQ(header_of(dev.take()).slot, 3);
  });
}

// A no_reply call completes at once without waiting, so repeating it fills the transmit queue.
// Once the queue is full, a call that needs an answer fails with VERR_FULL. After the queue is
// drained, slot 0 is free again.
TEST(VmacEngine, FullTransmitQueueFailsTheSendAndFreesTheSlot) {
  run_on_vthread([] {
    offline_device dev;
    test_call quiet(kPeerMac);
    quiet.req.no_reply = 1;
    int sent = 0;
    while (quiet.send(dev.d, 0) == 0) ++sent;
    EXPECT_EQ(sent, static_cast<int>(VNETIF_QUEUE_LENGTH));
    test_call call(kPeerMac);
    EXPECT_EQ(call.send(dev.d, 0), VERR_FULL);
    // take() returns empty once nothing is left, so this empty loop drains the queue.
    while (!dev.take().empty()) {
    }
    ASSERT_EQ(call.send(dev.d, 0), VERR_PENDING);
    EXPECT_EQ(header_of(dev.take()).slot, 0);
  });
}

// A no_reply call returns 0 rather than VERR_PENDING, so test_call::send completes it immediately,
// and poll finds its result without waiting.
TEST(VmacEngine, NoReplyCallUsesNoSlotAndCompletesAtOnce) {
  run_on_vthread([] {
    offline_device dev;
    test_call call(kPeerMac);
    call.req.no_reply = 1;
    EXPECT_EQ(call.send(dev.d, 4), 0);
    const vmac_header h = header_of(dev.take());
    EXPECT_EQ(h.slot, VMAC_SLOT_NONE);
    EXPECT_EQ(h.no_reply, 1);
    verr_t result = 1;
    EXPECT_EQ(call.poll(&result), 0);
    EXPECT_EQ(result, 0);
  });
}

// Seven answers, each differing from the request in a single header field, must leave the call
// pending. After the call is released, even an exact answer is dropped and nothing is sent back.
TEST(VmacEngine, AnswersThatMatchNoWaitingCallAreDropped) {
  run_on_vthread([] {
    offline_device dev;
    test_call call(kPeerMac, 1);
    ASSERT_EQ(call.send(dev.d, 6), VERR_PENDING);
    const Bytes req = dev.take();
    const vmac_header h = header_of(req);

    // Copies the request, changes one header field, writes the header back and builds an answer
    // from kPeerMac with the payload "late".
    auto altered = [&](auto change) {
      Bytes r = req;
      vmac_header x = header_of(r);
      change(x);
      vmac_header_write(r, x);
      return answer_frame(r, kPeerMac, 0, text_bytes("late"));
    };
    const Bytes wrong[] = {
        altered([](vmac_header& x) { x.sequence -= 1; }),  // an earlier call in the same slot
        altered([](vmac_header& x) { x.service_index = 2; }),
        altered([](vmac_header& x) { x.key[0] = 1; }),
        altered([](vmac_header& x) { x.command = 7; }),
        altered([](vmac_header& x) { x.slot = 1; }),  // an empty slot
        altered([](vmac_header& x) { x.slot = 8; }),
        altered([](vmac_header& x) { x.slot = VMAC_SLOT_NONE; }),
    };
    // A dropped answer is not an error for inject, which still returns 0.
    for (const Bytes& a : wrong) EXPECT_EQ(dev.inject(a), 0);
    verr_t result;
    EXPECT_EQ(call.poll(&result), VERR_PENDING);

    // The call dies: its slot empties and its late answer goes nowhere.
    call.release();
    // This exact answer now matches no waiting call, since the call was released just before.
    EXPECT_EQ(dev.inject(answer_frame(req, kPeerMac, 0)), 0);
    EXPECT_TRUE(dev.take().empty());
    test_call next(kPeerMac, 1);
    ASSERT_EQ(next.send(dev.d, 6), VERR_PENDING);
    // Getting the dead call's slot again shows that the slot was emptied when the call died.
    EXPECT_EQ(header_of(dev.take()).slot, h.slot);
  });
}

// Records every answer that the engine hands to a many-answer call. The test points user_data at
// req, the first member, and the handler casts user_data back to many_call.
struct many_call {
  vmac_request req{};
  struct seen {
    Mac responder;
    verr_t result;
    uint32_t out_len;
    std::string data;
  };
  std::vector<seen> answers;

  // Runs once per answer with null a and b. It copies the responder_mac the engine just wrote, the
  // result, out_len and the bytes out_len covers.
  static verr_t handler(vhandle iocb, void* a, void* b) {
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    viocb* f = viocb_fields(iocb);
    auto* self = static_cast<many_call*>(f->user_data);
    const auto* out = static_cast<const char*>(f->out_buf);
    self->answers.push_back(
        {std::to_array(self->req.responder_mac), f->result, f->out_len, std::string(out, out + f->out_len)});
    return -99;  // ignored
  }
};

// Runs twice: once with a broadcast destination, and once as a unicast call with many_answers set.
// In both runs every answer reaches the handler while the call stays pending.
TEST(VmacEngine, ManyAnswerCallHandsEveryAnswerToTheHandler) {
  for (const bool broadcast : {true, false}) {
    SCOPED_TRACE(broadcast ? "broadcast" : "unicast with many_answers");
    run_on_vthread([&] {
      offline_device dev;
      many_call mc;
      test_call call(broadcast ? kBroadcast : kPeerMac, 0, 64);
      std::memcpy(mc.req.dst_mac, call.req.dst_mac, 6);
      mc.req.many_answers = broadcast ? 0 : 1;
      // With a handler set, the engine passes each answer to it instead of completing the call.
      call.fields()->user_data = &mc.req;
      call.fields()->handler = many_call::handler;
      ASSERT_EQ(call.send(dev.d, 0), VERR_PENDING);
      const Bytes req = dev.take();

      const Mac stations[3] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 3}};
      dev.inject(answer_frame(req, stations[0], 0, Bytes(20, 'a')));
      dev.inject(answer_frame(req, stations[1], -104));
      // The 64-byte buffer cuts this 100-byte answer to 64 bytes.
      dev.inject(answer_frame(req, stations[2], 0, Bytes(100, 'c')));  // longer than the 64-byte buffer

      ASSERT_EQ(mc.answers.size(), 3u);
      EXPECT_EQ(mc.answers[0].responder, stations[0]);
      EXPECT_EQ(mc.answers[0].result, 0);
      EXPECT_EQ(mc.answers[0].data, std::string(20, 'a'));
      EXPECT_EQ(mc.answers[1].responder, stations[1]);
      EXPECT_EQ(mc.answers[1].result, -104);
      // A failure answer carries no data, so out_len is 0.
      EXPECT_EQ(mc.answers[1].out_len, 0u);
      EXPECT_EQ(mc.answers[2].responder, stations[2]);
      EXPECT_EQ(mc.answers[2].out_len, 64u);

      verr_t result;
      EXPECT_EQ(call.poll(&result), VERR_PENDING);  // still open for more
      // The iocb fields keep the values of the last answer handled: result 0 and out_len 64, as
      // cut.
      EXPECT_EQ(call.fields()->result, 0);
      EXPECT_EQ(call.fields()->out_len, 64u);
    });
  }
}

// An echo service that also counts its calls and can claim a longer output.
std::atomic<int> g_echo_calls{0};
// A service function gets no pointer to test state, so echo_service reports through globals. This
// one keeps the last *length the engine passed in.
std::atomic<uint32_t> g_echo_seen_len{0};
// Leaves the payload untouched, so the answer echoes the request. It checks that the engine offers
// VMAC_MAX_PAYLOAD of room and passes the whole frame, with its kind at byte 32. Command 1 claims
// 5000 bytes so the engine must clamp the answer.
int32_t echo_service(uint32_t command, uint8_t*, uint32_t* length, uint32_t capacity, const uint8_t* frame, vnetif*) {
  g_echo_calls++;
  g_echo_seen_len = *length;
  EXPECT_EQ(capacity, VMAC_MAX_PAYLOAD);
  EXPECT_EQ(frame[32], VMAC_KIND_REQUEST);
  if (command == 1) *length = 5000;  // more than there is room for
  return 0;
}

// Each request comes from the peer with 30 'q' bytes, slot 5 and sequence 77, and its answer must
// return those fields along with the service and command. Services 2 and 3 echo, and 2 also
// requires the key. "right key" echoes 30 bytes, giving header plus 30. The claimed 5000 bytes
// clamp to VMAC_MAX_FRAME, and errors give the minimum answer.
TEST(VmacEngine, RequestsAreServedAndAnsweredInPlace) {
  uint8_t key[16];
  std::memset(key, 0x42, sizeof key);
  uint8_t other_key[16] = {};
  struct Case {
    const char* what;
    uint16_t service;
    uint32_t command;
    const uint8_t* key;
    int32_t result;
    size_t answer_size;
  } const cases[] = {
      {"built-in, command 0", 0, 0, nullptr, 0, VMAC_MIN_ANSWER},
      {"built-in, command 5", 0, 5, nullptr, VMAC_ERR_BAD_COMMAND, VMAC_MIN_ANSWER},
      {"no function", 1, 0, nullptr, VMAC_ERR_NO_FUNCTION, VMAC_MIN_ANSWER},
      {"service 4", 4, 0, nullptr, VMAC_ERR_NO_SERVICE, VMAC_MIN_ANSWER},
      {"service 0xffff", 0xffff, 0, nullptr, VMAC_ERR_NO_SERVICE, VMAC_MIN_ANSWER},
      {"wrong key", 2, 0, other_key, VMAC_ERR_KEY, VMAC_MIN_ANSWER},
      {"no key for a keyed service", 2, 0, nullptr, VMAC_ERR_KEY, VMAC_MIN_ANSWER},
      {"right key", 2, 0, key, 0, VMAC_HEADER_SIZE + 30},
      {"output claimed beyond the payload", 3, 1, nullptr, 0, VMAC_MAX_FRAME},
  };
  run_on_vthread([&] {
    offline_device dev;
    // The setopt option is VNETIF_OPT_SVCFUNC0 or VNETIF_OPT_SVCKEY0 plus the service index. len
    // gives the value's size: 8 for the function pointer, 16 for the key.
    const vufs_devops ops = vnetif_devops(dev.d);
    const vmac_service_fn echo = echo_service;
    uint32_t len = 8;
    ASSERT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 2, &echo, &len, nullptr, ops.user), 0);
    ASSERT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 3, &echo, &len, nullptr, ops.user), 0);
    len = 16;
    ASSERT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCKEY0 + 2, key, &len, nullptr, ops.user), 0);

    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes req = request_frame(kOwnMac, kPeerMac, c.service, c.command, Bytes(30, 'q'), c.key, 0, 5, 77);
      ASSERT_EQ(dev.inject(req), 0);
      const Bytes answer = dev.take();
      ASSERT_EQ(answer.size(), c.answer_size);
      const vmac_header h = header_of(answer);
      EXPECT_EQ(Mac(std::to_array(h.dst_mac)), kPeerMac);
      EXPECT_EQ(Mac(std::to_array(h.src_mac)), kOwnMac);
      EXPECT_EQ(h.kind, VMAC_KIND_ANSWER);
      EXPECT_EQ(h.result, c.result);
      EXPECT_EQ(h.slot, 5);
      EXPECT_EQ(h.sequence, 77u);
      EXPECT_EQ(h.service_index, c.service);
      EXPECT_EQ(h.command, c.command);
      const Bytes payload(answer.begin() + 48, answer.end());
      if (c.service == 0 && c.command == 0) {
        EXPECT_EQ(payload, Bytes({'x', 'x', 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      }
      // A failed request's 30 'q' bytes do not come back: the 16 answered payload bytes are zero.
      if (c.result != 0) {
        EXPECT_EQ(payload, Bytes(16, 0));
      }
    }
  });
}

// A full 1152-byte request padded with 'z' to 1500 bytes: the service is offered VMAC_MAX_PAYLOAD
// bytes. The answer is a full VMAC_MAX_FRAME holding the 1152 'p' bytes and none of the padding.
TEST(VmacEngine, OversizedRequestOffersTheLargestPayload) {
  run_on_vthread([] {
    offline_device dev;
    const vufs_devops ops = vnetif_devops(dev.d);
    const vmac_service_fn echo = echo_service;
    uint32_t len = 8;
    ASSERT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 1, &echo, &len, nullptr, ops.user), 0);
    Bytes req = request_frame(kOwnMac, kPeerMac, 1, 0, Bytes(1152, 'p'));
    req.resize(1500, 'z');
    ASSERT_EQ(dev.inject(req), 0);
    EXPECT_EQ(g_echo_seen_len.load(), VMAC_MAX_PAYLOAD);
    const Bytes answer = dev.take();
    ASSERT_EQ(answer.size(), VMAC_MAX_FRAME);
    EXPECT_EQ(Bytes(answer.begin() + 48, answer.end()), Bytes(1152, 'p'));
  });
}

// The seventh argument sets no_reply. The service still runs once, as the shared counter shows,
// but nothing is transmitted.
TEST(VmacEngine, NoReplyRequestIsServedButNotAnswered) {
  run_on_vthread([] {
    offline_device dev;
    const vufs_devops ops = vnetif_devops(dev.d);
    const vmac_service_fn echo = echo_service;
    uint32_t len = 8;
    ASSERT_EQ(ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 1, &echo, &len, nullptr, ops.user), 0);
    // The counter is global and shared with earlier tests, so only its increase is checked.
    const int before = g_echo_calls;
    ASSERT_EQ(dev.inject(request_frame(kOwnMac, kPeerMac, 1, 0, {}, nullptr, 1)), 0);
    EXPECT_EQ(g_echo_calls, before + 1);
    EXPECT_TRUE(dev.take().empty());
  });
}

// vmac_receive reports whether it took the malloc'd buffer. The test frees only untaken buffers.
// Frames are taken or refused by size, type and destination. A taken frame is answered only when
// it is a well-formed request from a non-group source.
TEST(VmacEngine, ReceiveTakesOnlyFramesForThisStation) {
  run_on_vthread([] {
    offline_device dev;
    struct Case {
      const char* what;
      Bytes frame;
      bool taken;
      bool answered;
    };
    Bytes group_source = request_frame(kOwnMac, kPeerMac, 0, 0);
    // Setting the low bit of byte 6, the first byte of the source address, marks the source as a
    // group address.
    group_source[6] |= 1;
    Bytes kind3 = request_frame(kOwnMac, kPeerMac, 0, 0);
    // Byte 32 holds the kind, and 3 is neither request nor answer.
    kind3[32] = 3;
    Bytes short47 = request_frame(kOwnMac, kPeerMac, 0, 0);
    short47.resize(47);
    Bytes swapped_type = request_frame(kOwnMac, kPeerMac, 0, 0);
    // Swapping bytes 12 and 13 changes the type field, so the frame is not a service frame.
    std::swap(swapped_type[12], swapped_type[13]);
    const Case cases[] = {
        {"for us", request_frame(kOwnMac, kPeerMac, 0, 0), true, true},
        {"broadcast", request_frame(kBroadcast, kPeerMac, 0, 0), true, true},
        {"for another station", request_frame(kPeerMac, kPeerMac, 0, 0), false, false},
        {"47 bytes", short47, false, false},
        {"type bytes 10 AB", swapped_type, false, false},
        {"group source", group_source, true, false},
        {"kind 3", kind3, true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto* buf = static_cast<uint8_t*>(std::malloc(VMAC_MAX_FRAME));
      std::copy(c.frame.begin(), c.frame.end(), buf);
      const bool taken = vmac_receive(dev.d, buf, static_cast<uint32_t>(c.frame.size()));
      EXPECT_EQ(taken, c.taken);
      if (!taken) std::free(buf);
      // A frame counts as answered when the device queued something to send.
      EXPECT_EQ(!dev.take().empty(), c.answered);
    }
  });
}

// inject rejects, with VERR_INVAL, a frame whose type is 0x0800 (IPv4) and a 13-byte frame too
// short to hold the type field. Neither one produces output.
TEST(VmacEngine, InjectForwardsOnlyServiceFrames) {
  run_on_vthread([] {
    offline_device dev;
    Bytes ip = request_frame(kOwnMac, kPeerMac, 0, 0);
    ip[12] = 0x08;
    ip[13] = 0x00;
    EXPECT_EQ(dev.inject(ip), VERR_INVAL);
    EXPECT_EQ(vnetif_inject(dev.d, ip.data(), 13), VERR_INVAL);
    EXPECT_TRUE(dev.take().empty());
  });
}

// Destroying the device ends both waiting calls, unicast and broadcast, with VERR_DOWN. The device
// is held by unique_ptr so it can die while the calls still exist.
TEST(VmacEngine, DestroyEndsWaitingCallsWithDown) {
  run_on_vthread([] {
    auto dev = std::make_unique<offline_device>();
    test_call a(kPeerMac), b(kBroadcast);
    ASSERT_EQ(a.send(dev->d, 0), VERR_PENDING);
    ASSERT_EQ(b.send(dev->d, 0), VERR_PENDING);
    dev.reset();
    for (test_call* c : {&a, &b}) {
      verr_t result = 0;
      ASSERT_EQ(c->poll(&result), 0);
      EXPECT_EQ(result, VERR_DOWN);
    }
  });
}

}  // namespace
