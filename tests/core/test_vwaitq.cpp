/*
 * Exercises a wait queue that holds reference-counted node objects, checking what callers put and
 * take and that no reference is lost along the way. Each node carries a number and bumps
 * nodes_alive when made and lowers it when destroyed, so the fixture can demand a count of zero at
 * teardown. The fixture creates one queue per test, offers get() as a one-shot take run on a
 * framework thread, and in TearDown drains and releases whatever is left before releasing the
 * queue. Tests drive the queue from plain threads, framework threads and run_on_vthread blocks,
 * coordinating them with atomics, eventually() and short sleeps.
 */
#include "core/vwaitq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/vthread.h"
#include "tests/core/vthread_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Queue nodes: objects that carry a number and count their destruction.
std::atomic<int> nodes_alive{0};

// Payload of a node; seq is the number the tests compare for order and identity.
struct node_body {
  int64_t seq;
};
// Destroy callback given to vobj_make: it lowers nodes_alive, so the teardown check only reaches
// zero if each node's reference is released exactly once.
void node_destroy(vhandle h) {
  --nodes_alive;
  vobj_free<node_body>(h);
}
// Returns a new node whose single reference belongs to the caller; that reference passes to the
// queue on a successful put.
vhandle make_node(int64_t seq) {
  vhandle h = vobj_make<node_body>(node_destroy);
  vobj_body<node_body>(h)->seq = seq;
  ++nodes_alive;
  return h;
}
int64_t seq_of(vhandle h) { return vobj_body<node_body>(h)->seq; }
// Maps a queue link back to its node handle so lists filled by drains can be read.
int64_t seq_of(vlist* link) { return seq_of(vwaitq_node_handle(link)); }

// The numbers of the nodes in list, in order; releases them.
std::vector<int64_t> take_all(vlist* list) {
  std::vector<int64_t> out;
  while (!vlist_empty(list)) {
    // Unlinks before releasing, and reads seq before the release, because the release may destroy
    // the node the link lives in.
    vlist* first = list->next;
    vlist_unlink(first);
    out.push_back(seq_of(first));
    vobj_release(vwaitq_node_handle(first));
  }
  return out;
}

// A caller-side list of new nodes.
void fill(vlist* list, std::initializer_list<int64_t> seqs) {
  // Re-initialises the list first, so a list emptied by an earlier put_list can be refilled; each
  // node joins through the member link in its header.
  vlist_init(list);
  for (int64_t s : seqs) vlist_push_back(list, &vobj_header(make_node(s))->member);
}

class Vwaitq : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_alive = 0;
    ASSERT_EQ(vwaitq_create(&q), 0);
  }
  void TearDown() override {
    // Drains with timeout 0 and the pause not honoured, so nodes left by a paused, capped or
    // closed queue are still collected and released.
    vlist rest;
    vlist_init(&rest);
    run_on_vthread([&] { vwaitq_drain(q, &rest, 0, false); });
    take_all(&rest);
    vobj_release(q);
    EXPECT_EQ(nodes_alive.load(), 0) << "a node reference was lost or released twice";
  }
  // The next node's number (-1 when none), on a framework thread.
  int64_t get(uint32_t timeout = 0, bool peek = false) {
    // Stays -1 for any non-zero code; a peeked node is still owned by the queue, so only a taken
    // node's reference is released.
    int64_t seq = -1;
    run_on_vthread([&] {
      vhandle h = nullptr;
      if (vwaitq_get(q, &h, timeout, false, peek) != 0) return;
      seq = seq_of(h);
      if (!peek) vobj_release(h);
    });
    return seq;
  }
  vhandle q = nullptr;
};

// Single puts (free or bounded) and list puts come out in the order put.
TEST_F(Vwaitq, OrderAcrossEveryKindOfPut) {
  ASSERT_EQ(vwaitq_put(q, make_node(1), nullptr, false), 0);
  ASSERT_EQ(vwaitq_put(q, make_node(2), nullptr, true), 0);
  vlist list;
  fill(&list, {3, 4});
  ASSERT_EQ(vwaitq_put_list(q, &list, false), 0);
  // A successful list put moves every node, leaving the caller's list empty and reusable.
  EXPECT_TRUE(vlist_empty(&list));
  ASSERT_EQ(vwaitq_put(q, make_node(5), nullptr, false), 0);
  fill(&list, {6, 7});
  ASSERT_EQ(vwaitq_put_list(q, &list, true), 0);
  ASSERT_EQ(vwaitq_put(q, make_node(8), nullptr, false), 0);
  uint32_t n = 0;
  run_on_vthread([&] { EXPECT_EQ(vwaitq_count(q, &n), 0); });
  EXPECT_EQ(n, 8u);
  // Peeking returns the head without removing it, so the next get yields the same node 1.
  EXPECT_EQ(get(0, true), 1);  // peek leaves it queued
  EXPECT_EQ(get(), 1);
  EXPECT_EQ(get(), 2);
  vlist out;
  vlist_init(&out);
  run_on_vthread([&] { EXPECT_EQ(vwaitq_drain(q, &out, 0, true), 0); });
  EXPECT_EQ(take_all(&out), (std::vector<int64_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(get(), -1);
  run_on_vthread([&] {
    EXPECT_EQ(vwaitq_count(q, &n), 0);
    // With nothing queued and timeout 0 the drain reports VERR_PENDING rather than waiting.
    EXPECT_EQ(vwaitq_drain(q, &out, 0, true), VERR_PENDING);
  });
  EXPECT_EQ(n, 0u);
  // A drain takes everything, also what was put after the oldest nodes.
  ASSERT_EQ(vwaitq_put(q, make_node(9), nullptr, false), 0);
  ASSERT_EQ(vwaitq_put(q, make_node(10), nullptr, true), 0);
  ASSERT_EQ(vwaitq_put(q, make_node(11), nullptr, false), 0);
  EXPECT_EQ(get(), 9);
  // After 9 is taken, the drain gets 10 and 11: the bounded put of 10 sits in the same order as
  // the free puts around it.
  run_on_vthread([&] { EXPECT_EQ(vwaitq_drain(q, &out, 0, true), 0); });
  EXPECT_EQ(take_all(&out), (std::vector<int64_t>{10, 11}));
}

TEST_F(Vwaitq, BoundedPutsRespectCapacity) {
  // Capacity 2 applies only to bounded puts; one node queued plus the two listed would make 3, so
  // the list is refused whole.
  run_on_vthread([&] { ASSERT_EQ(vwaitq_set_capacity(q, 2), 0); });
  ASSERT_EQ(vwaitq_put(q, make_node(1), nullptr, true), 0);
  vlist list;
  fill(&list, {2, 3});
  EXPECT_EQ(vwaitq_put_list(q, &list, true), VERR_FULL);
  // Nothing moved: the caller still has both nodes, in order.
  ASSERT_EQ(seq_of(list.next), 2);
  ASSERT_EQ(seq_of(list.next->next), 3);
  ASSERT_EQ(list.next->next->next, &list);
  ASSERT_EQ(list.prev, list.next->next);
  // The unbounded put ignores the capacity, leaving 3 nodes queued, one over it.
  EXPECT_EQ(vwaitq_put_list(q, &list, false), 0);  // no bound
  uint32_t n = 0;
  run_on_vthread([&] { EXPECT_EQ(vwaitq_count(q, &n), 0); });
  EXPECT_EQ(n, 3u);
  vhandle extra = make_node(4);
  // The refused bounded put leaves extra with the caller, so the same handle can go in unbounded
  // next; TearDown then drains 2, 3 and 4.
  EXPECT_EQ(vwaitq_put(q, extra, nullptr, true), VERR_FULL);
  EXPECT_EQ(vwaitq_put(q, extra, nullptr, false), 0);
  EXPECT_EQ(get(), 1);
}

TEST_F(Vwaitq, ClosedRefusesPutsAndKeepsNodesWithCaller) {
  ASSERT_EQ(vwaitq_put(q, make_node(1), nullptr, false), 0);
  run_on_vthread([&] { ASSERT_EQ(vwaitq_set_flag(q, 1, VWAITQ_FLAG_CLOSED), 0); });
  vhandle n = make_node(2);
  uint8_t claim = 9;
  // Every kind of put of n is refused, so n keeps its reference and is put successfully once the
  // queue reopens.
  EXPECT_EQ(vwaitq_put(q, n, nullptr, false), VERR_CLOSED);
  EXPECT_EQ(vwaitq_put(q, n, nullptr, true), VERR_CLOSED);
  EXPECT_EQ(vwaitq_put(q, n, &claim, false), VERR_CLOSED);
  vlist list;
  fill(&list, {3, 4});
  EXPECT_EQ(vwaitq_put_list(q, &list, false), VERR_CLOSED);
  EXPECT_EQ(vwaitq_put_list(q, &list, true), VERR_CLOSED);
  // The caller's ring is intact after a refused free put.
  ASSERT_EQ(seq_of(list.next), 3);
  ASSERT_EQ(seq_of(list.next->next), 4);
  ASSERT_EQ(list.next->next->next, &list);
  ASSERT_EQ(list.prev->prev, list.next);
  uint8_t flag = 0;
  run_on_vthread([&] { EXPECT_EQ(vwaitq_get_flag(q, &flag, VWAITQ_FLAG_CLOSED), 0); });
  EXPECT_EQ(flag, 1);
  // Closing only stops puts; node 1, queued before, is still taken.
  EXPECT_EQ(get(), 1);  // what was queued can still be taken
  run_on_vthread([&] { ASSERT_EQ(vwaitq_set_flag(q, 0, VWAITQ_FLAG_CLOSED), 0); });
  EXPECT_EQ(vwaitq_put(q, n, nullptr, false), 0);
  EXPECT_EQ(vwaitq_put_list(q, &list, false), 0);
  EXPECT_EQ(get(), 2);
  EXPECT_EQ(get(), 3);
  // Flag selector 2 is rejected with VERR_INVAL.
  EXPECT_EQ(vwaitq_get_flag(q, &flag, 2), VERR_INVAL);
}

TEST_F(Vwaitq, PauseHidesNodesFromTakers) {
  ASSERT_EQ(vwaitq_put(q, make_node(1), nullptr, false), 0);
  ASSERT_EQ(vwaitq_put(q, make_node(2), nullptr, false), 0);
  vlist out;
  vlist_init(&out);
  run_on_vthread([&] {
    // With the pause set, get and a drain that honours it see nothing, while a drain passing false
    // takes both nodes.
    ASSERT_EQ(vwaitq_set_flag(q, 1, VWAITQ_FLAG_PAUSED), 0);
    vhandle h;
    EXPECT_EQ(vwaitq_get(q, &h, 0, false, false), VERR_PENDING);
    EXPECT_EQ(vwaitq_drain(q, &out, 0, true), VERR_PENDING);
    EXPECT_EQ(vwaitq_drain(q, &out, 0, false), 0);  // the pause ignored
  });
  EXPECT_EQ(take_all(&out), (std::vector<int64_t>{1, 2}));

  // Clearing the pause wakes a taker that waits.
  ASSERT_EQ(vwaitq_put(q, make_node(3), nullptr, false), 0);
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> got{-1};
  framework_thread taker([&] {
    waiting = true;
    vhandle h = nullptr;
    ASSERT_EQ(vwaitq_get(q, &h, VTIMEOUT_INFINITE, false, false), 0);
    got = seq_of(h);
    vobj_release(h);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // The sleep gives the taker time to block; got still at -1 shows the pause holds node 3 back
  // until cleared.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(got.load(), -1);
  run_on_vthread([&] { ASSERT_EQ(vwaitq_set_flag(q, 0, VWAITQ_FLAG_PAUSED), 0); });
  EXPECT_EQ(taker.join(), 0);
  EXPECT_EQ(got.load(), 3);
}

TEST_F(Vwaitq, OwnerClaimAndRelease) {
  std::atomic<int> stage{0};
  framework_thread owner([&] {
    uint8_t claim = 9;
    // The first claiming put on an unowned queue makes this thread owner and reports 1; its own
    // second put reports 0.
    ASSERT_EQ(vwaitq_put(q, make_node(1), &claim, false), 0);
    EXPECT_EQ(claim, 1);
    ASSERT_EQ(vwaitq_put(q, make_node(2), &claim, true), 0);
    EXPECT_EQ(claim, 0);  // already owned (by the caller itself)
    stage = 1;
    eventually([&] { return stage.load() == 2; });
    EXPECT_EQ(vwaitq_release_owner(q), 0);
    // The second release fails because the first already gave the role up.
    EXPECT_EQ(vwaitq_release_owner(q), VERR_NOTOWNER);
    stage = 3;
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  run_on_vthread([&] {
    uint8_t claim = 9;
    vhandle n = make_node(3);
    // Another thread's claim fails while the owner holds the role, and it cannot release a role it
    // lacks.
    ASSERT_EQ(vwaitq_put(q, n, &claim, false), 0);
    EXPECT_EQ(claim, 0);
    EXPECT_EQ(vwaitq_release_owner(q), VERR_NOTOWNER);
  });
  stage = 2;
  ASSERT_TRUE(eventually([&] { return stage.load() == 3; }));
  EXPECT_EQ(owner.join(), 0);
  // The owner that finds the queue empty may give up its role in the get.
  run_on_vthread([&] {
    vlist out;
    vlist_init(&out);
    ASSERT_EQ(vwaitq_drain(q, &out, 0, true), 0);
    EXPECT_EQ(take_all(&out), (std::vector<int64_t>{1, 2, 3}));
    uint8_t claim = 9;
    ASSERT_EQ(vwaitq_put(q, make_node(4), &claim, false), 0);
    EXPECT_EQ(claim, 1);
    vhandle h = nullptr;
    // Taking the only node with the give-up option succeeds and keeps the role; the next take
    // finds the queue empty, fails with VERR_PENDING and drops the role, so release then fails and
    // the put at 931 claims again.
    ASSERT_EQ(vwaitq_get(q, &h, 0, true, false), 0);  // succeeds: role kept
    vobj_release(h);
    EXPECT_EQ(vwaitq_get(q, &h, 0, true, false), VERR_PENDING);
    EXPECT_EQ(vwaitq_release_owner(q), VERR_NOTOWNER);  // given up by the get
    ASSERT_EQ(vwaitq_put(q, make_node(5), &claim, false), 0);
    EXPECT_EQ(claim, 1);
  });
  EXPECT_EQ(vwaitq_release_owner(q), VERR_NOTOWNER);  // not a framework thread
}

TEST_F(Vwaitq, StateWord) {
  run_on_vthread([&] {
    // State 0x6 sets bits 1 and 2: mode 0 matches the exact value, mode 1 any shared bit (0x3 &
    // 0x6 leaves 0x2 in v), mode 2 all bits of v, so 0x7 fails on bit 0.
    ASSERT_EQ(vwaitq_set_state(q, 0x6), 0);
    uint32_t v = 0x6;
    EXPECT_EQ(vwaitq_wait_state(q, 0, 0, &v), 0);
    v = 0x3;
    EXPECT_EQ(vwaitq_wait_state(q, 1, 0, &v), 0);
    EXPECT_EQ(v, 0x2u);  // the shared bits
    v = 0x6;
    EXPECT_EQ(vwaitq_wait_state(q, 2, 0, &v), 0);
    v = 0x7;
    EXPECT_EQ(vwaitq_wait_state(q, 2, 0, &v), VERR_PENDING);
    v = 0x1;
    EXPECT_EQ(vwaitq_wait_state(q, 1, 0, &v), VERR_PENDING);
    // Mode 0 with v 0x1 never matches 0x6, so the bounded wait ends in VERR_TIMEOUT.
    EXPECT_EQ(vwaitq_wait_state(q, 0, 10, &v), VERR_TIMEOUT);
    v = 0;
    // An empty mask is invalid in modes 1 and 2, but in mode 0 zero is a value to compare with
    // 0x6, giving VERR_PENDING.
    EXPECT_EQ(vwaitq_wait_state(q, 1, 0, &v), VERR_INVAL);
    EXPECT_EQ(vwaitq_wait_state(q, 2, 0, &v), VERR_INVAL);
    EXPECT_EQ(vwaitq_wait_state(q, 0, 0, &v), VERR_PENDING);  // 0 is a value in mode 0
    v = 1;
    EXPECT_EQ(vwaitq_wait_state(q, 3, 0, &v), VERR_INVAL);
    EXPECT_EQ(vwaitq_wait_state(q, 0, 0, nullptr), VERR_INVAL);
  });
  // A waiter is woken by a change from another thread.
  std::atomic<bool> waiting{false};
  framework_thread waiter([&] {
    waiting = true;
    uint32_t v = 0x10;
    // Waits for bit 4; setting 0x11 shares it, and v reports the shared 0x10.
    EXPECT_EQ(vwaitq_wait_state(q, 1, VTIMEOUT_INFINITE, &v), 0);
    EXPECT_EQ(v, 0x10u);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(milliseconds(10));
  run_on_vthread([&] { ASSERT_EQ(vwaitq_set_state(q, 0x11), 0); });
  EXPECT_EQ(waiter.join(), 0);
}

TEST_F(Vwaitq, BlockedTakerWakesOnPutOrStop) {
  std::atomic<int> stage{0};
  framework_thread taker([&] {
    vhandle h = nullptr;
    stage = 1;
    ASSERT_EQ(vwaitq_get(q, &h, VTIMEOUT_INFINITE, false, false), 0);
    EXPECT_EQ(seq_of(h), 7);
    vobj_release(h);
    stage = 2;
    // The stop request made at 993 ends this infinite get; it still stands afterwards, so the
    // bounded drain ends interrupted too.
    EXPECT_EQ(vwaitq_get(q, &h, VTIMEOUT_INFINITE, false, false), VERR_INTERRUPTED);
    vlist out;
    vlist_init(&out);
    EXPECT_EQ(vwaitq_drain(q, &out, 1000, true), VERR_INTERRUPTED);
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(vwaitq_put(q, make_node(7), nullptr, false), 0);  // from a plain thread
  ASSERT_TRUE(eventually([&] { return stage.load() == 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(vthread_request_stop(taker.handle(), 0x00010000), 0);
  EXPECT_EQ(taker.join(), 0);
  run_on_vthread([&] {
    vhandle h;
    const auto t0 = steady_clock::now();
    // Empty queue and a bounded wait: the call must time out, and the loose 9 ms lower bound only
    // shows it did wait.
    EXPECT_EQ(vwaitq_get(q, &h, 100, false, false), VERR_TIMEOUT);
    const double ms = std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count();
    EXPECT_GE(ms, 9.0);
  });
}

// Producers put single nodes and lists, bounded and not; consumers take
// single nodes and drain. Every node arrives once, each producer's in order,
// and every reference comes back.
TEST_F(Vwaitq, StressProducersAndConsumers) {
  // 3 producers of 8000 nodes give 24000 numbers, 0..23999; producer p owns p*8000 up to
  // p*8000+7999.
  constexpr int kProducers = 3, kConsumers = 2;
  constexpr int64_t kPerProducer = 8000;
  const int64_t total = kProducers * kPerProducer;
  std::atomic<int64_t> taken{0};
  std::vector<std::vector<int64_t>> got(kConsumers);
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.push_back(std::make_unique<framework_thread>([&, c] {
      vlist batch;
      vlist_init(&batch);
      // Consumers stop once the shared count reaches the total; every fourth pass drains, the
      // others take one node, and a 10-tick timeout just retries.
      for (int i = 0; taken.load() < total; ++i) {
        if (i % 4 == 3) {
          const verr_t rc = vwaitq_drain(q, &batch, 10, true);
          if (rc == VERR_TIMEOUT) continue;
          ASSERT_EQ(rc, 0);
          for (int64_t s : take_all(&batch)) {
            got[c].push_back(s);
            ++taken;
          }
        } else {
          vhandle h = nullptr;
          const verr_t rc = vwaitq_get(q, &h, 10, false, false);
          if (rc == VERR_TIMEOUT) continue;
          ASSERT_EQ(rc, 0);
          got[c].push_back(seq_of(h));
          vobj_release(h);
          ++taken;
        }
      }
    }));
  for (int p = 0; p < kProducers; ++p)
    threads.push_back(std::make_unique<framework_thread>([&, p] {
      for (int64_t i = 0; i < kPerProducer;) {
        const int64_t seq = p * kPerProducer + i;
        // Each cycle of five numbers is two free puts, one bounded put and a two-node list at i%5
        // == 3; i then jumps by 2 to the next cycle, so 8000 numbers make 1600 full cycles.
        switch (i % 5) {
          case 0:
          case 1:
            ASSERT_EQ(vwaitq_put(q, make_node(seq), nullptr, false), 0);
            ++i;
            break;
          case 2:
            ASSERT_EQ(vwaitq_put(q, make_node(seq), nullptr, true), 0);
            ++i;
            break;
          default: {
            vlist list;
            vlist_init(&list);
            // The min keeps a list from running past the producer's last number.
            const int64_t n = std::min<int64_t>(2, kPerProducer - i);
            for (int64_t k = 0; k < n; ++k) vlist_push_back(&list, &vobj_header(make_node(seq + k))->member);
            // The list puts alternate bounded and free: i is 3, 8, 13, ... so its parity flips
            // each cycle.
            ASSERT_EQ(vwaitq_put_list(q, &list, (i & 1) != 0), 0);
            i += n;
          }
        }
      }
    }));
  for (auto& t : threads) EXPECT_EQ(t->join(), 0);
  std::vector<uint8_t> seen(total, 0);
  for (const auto& list : got) {
    std::vector<int64_t> last(kProducers, -1);
    for (int64_t s : list) {
      ASSERT_GE(s, 0);
      ASSERT_LT(s, total);
      // Order is checked per consumer: s / 8000 gives the producer, e.g. 8005 belongs to producer
      // 1, and its numbers must rise within one consumer's record.
      EXPECT_GT(s, last[s / kPerProducer]) << "out of order";
      last[s / kPerProducer] = s;
      EXPECT_EQ(seen[s]++, 0) << "taken twice";
    }
  }
  EXPECT_EQ(taken.load(), total);
}

}  // namespace
