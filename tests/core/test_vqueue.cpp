/*
 * Tests the fixed-size ring queue: full and empty at capacities 1 and 0, element sizes that are
 * and are not powers of two as the ring wraps, timed gets, closing, a blocked taker woken by a put
 * or a stop request, and stress runs with several producers and consumers. The ring helper creates
 * a queue for one test and releases it at the end of its scope. A put has no timeout and answers
 * VERR_PENDING when the ring is full. A get with timeout 0 answers VERR_PENDING when the ring is
 * empty, and a positive timeout that runs out gives VERR_TIMEOUT.
 */
#include "core/vqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/vthread.h"
#include "tests/core/vthread_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct ring {
  vhandle h = nullptr;
  // A failed create is reported and the test carries on; as the last case of
  // CapacityOneFullAndEmpty shows, h then stays null.
  ring(uint32_t capacity, uint32_t size) { EXPECT_EQ(vqueue_create(capacity, size, &h), 0); }
  ~ring() { vobj_release(h); }
};

TEST(Vqueue, CapacityOneFullAndEmpty) {
  ring q(1, 4);
  const uint32_t a = 7, b = 8;
  uint32_t out = 0;
  EXPECT_EQ(vqueue_get(q.h, &out, 0), VERR_PENDING);
  EXPECT_EQ(vqueue_put(q.h, &a), 0);
  // One element fills a ring of capacity 1.
  EXPECT_EQ(vqueue_put(q.h, &b), VERR_PENDING);
  EXPECT_EQ(vqueue_get(q.h, &out, 0), 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(vqueue_put(q.h, &b), 0);
  EXPECT_EQ(vqueue_get(q.h, &out, 0), 0);
  EXPECT_EQ(out, b);

  ring none(0, 4);  // no room at all
  EXPECT_EQ(vqueue_put(none.h, &a), VERR_PENDING);
  EXPECT_EQ(vqueue_get(none.h, &out, 0), VERR_PENDING);
  vhandle bad = nullptr;
  EXPECT_EQ(vqueue_create(4, 0, &bad), VERR_INVAL);  // no element size
  EXPECT_EQ(bad, nullptr);
}

// Elements of 16 bytes (a power of two) and of 24 bytes (not) keep their
// contents and their order across many turns of a small ring.
TEST(Vqueue, ElementSizesAndWrapAround) {
  // Sizes 1 and 3 add the smallest element and another odd size to 16 and 24.
  for (uint32_t size : {16u, 24u, 1u, 3u}) {
    ring q(3, size);
    std::vector<uint8_t> in(size), out(size);
    uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
      // Each round puts 1, 2 or 3 elements (never more than the capacity of 3) and then drains the
      // ring, so the read and write positions pass the end of the ring many times over 50 rounds.
      for (int k = 0; k < 1 + round % 3; ++k) {
        // Each byte depends on both the element's number and its offset, so a swapped element or a
        // shifted byte fails the check.
        for (uint32_t i = 0; i < size; ++i) in[i] = static_cast<uint8_t>(next_in * 31 + i);
        ASSERT_EQ(vqueue_put(q.h, in.data()), 0) << size;
        ++next_in;
      }
      while (vqueue_get(q.h, out.data(), 0) == 0) {
        for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(next_out * 31 + i)) << size;
        ++next_out;
      }
    }
    EXPECT_EQ(next_in, next_out);
  }
}

TEST(Vqueue, GetTimesOut) {
  ring q(4, 8);
  run_on_vthread([&] {
    uint64_t out;
    const auto t0 = steady_clock::now();
    // Timeout 0 answers at once and does not wait.
    EXPECT_EQ(vqueue_get(q.h, &out, 0), VERR_PENDING);
    EXPECT_LT(ms_since(t0), 1000.0);
    const auto t1 = steady_clock::now();
    EXPECT_EQ(vqueue_get(q.h, &out, 100), VERR_TIMEOUT);
    EXPECT_GE(ms_since(t1), 9.0);
  });
}

TEST(Vqueue, CloseRefusesPutsButDrains) {
  ring q(4, 8);
  const uint64_t a = 1, b = 2;
  uint64_t out = 0;
  ASSERT_EQ(vqueue_put(q.h, &a), 0);
  ASSERT_EQ(vqueue_put(q.h, &b), 0);
  run_on_vthread([&] { EXPECT_EQ(vqueue_close(q.h), 0); });
  // After close, puts are refused, but elements already queued still come out in order until the
  // ring is empty.
  EXPECT_EQ(vqueue_put(q.h, &a), VERR_CLOSED);
  EXPECT_EQ(vqueue_get(q.h, &out, 0), 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(vqueue_get(q.h, &out, 0), 0);
  EXPECT_EQ(out, b);
  EXPECT_EQ(vqueue_get(q.h, &out, 0), VERR_PENDING);
  EXPECT_EQ(vqueue_put(q.h, &a), VERR_CLOSED);
}

// A sleeping taker is woken by a put; a stop request ends its wait.
TEST(Vqueue, BlockedTakerWakesOnPutOrStop) {
  ring q(4, 8);
  std::atomic<bool> waiting{false};
  framework_thread taker([&] {
    uint64_t out = 0;
    waiting = true;
    EXPECT_EQ(vqueue_get(q.h, &out, VTIMEOUT_INFINITE), 0);
    EXPECT_EQ(out, 42u);
    waiting = false;
    // The stop request sent below ends this infinite wait with VERR_INTERRUPTED instead of an
    // element.
    EXPECT_EQ(vqueue_get(q.h, &out, VTIMEOUT_INFINITE), VERR_INTERRUPTED);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(milliseconds(20));  // let it go to sleep
  const uint64_t v = 42;
  ASSERT_EQ(vqueue_put(q.h, &v), 0);
  ASSERT_TRUE(eventually([&] { return !waiting.load(); }));
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(vthread_request_stop(taker.handle(), 0x00010000), 0);
  EXPECT_EQ(taker.join(), 0);
}

// Producers and consumers on framework threads: every element arrives
// exactly once, and each producer's elements arrive in the order put.
void stress(uint32_t capacity, int producers, int consumers, uint32_t per_producer) {
  ring q(capacity, 16);
  struct item {
    uint64_t producer, seq;
  };
  // seen counts how often each producer's sequence number is taken; every count must end at
  // exactly 1.
  std::vector<std::vector<uint8_t>> seen(producers, std::vector<uint8_t>(per_producer, 0));
  std::atomic<uint64_t> taken{0};
  const uint64_t total = uint64_t{per_producer} * producers;
  std::vector<std::unique_ptr<framework_thread>> threads;
  std::vector<std::vector<item>> got(consumers);
  for (int c = 0; c < consumers; ++c)
    threads.push_back(std::make_unique<framework_thread>([&, c] {
      item it;
      // Consumers stop once every element has been taken. The 10 ms timeout lets them check taken
      // again while the ring stays empty.
      while (taken.load() < total) {
        const verr_t rc = vqueue_get(q.h, &it, 10);
        if (rc == VERR_TIMEOUT) continue;
        ASSERT_EQ(rc, 0);
        got[c].push_back(it);
        ++taken;
      }
    }));
  for (int p = 0; p < producers; ++p)
    threads.push_back(std::make_unique<framework_thread>([&, p] {
      for (uint32_t i = 0; i < per_producer; ++i) {
        const item it{static_cast<uint64_t>(p), i};
        verr_t rc;
        while ((rc = vqueue_put(q.h, &it)) == VERR_PENDING) std::this_thread::yield();
        ASSERT_EQ(rc, 0);
      }
    }));
  for (auto& t : threads) EXPECT_EQ(t->join(), 0);
  for (const auto& list : got) {
    // Starting at -1 lets sequence 0 pass the order check.
    std::vector<int64_t> last(producers, -1);
    for (const item& it : list) {
      ASSERT_LT(it.producer, static_cast<uint64_t>(producers));
      ASSERT_LT(it.seq, per_producer);
      EXPECT_GT(static_cast<int64_t>(it.seq), last[it.producer]) << "out of order";
      last[it.producer] = static_cast<int64_t>(it.seq);
      // The post-increment yields the old count, which must still be 0 for an element taken for
      // the first time.
      EXPECT_EQ(seen[it.producer][it.seq]++, 0) << "taken twice";
    }
  }
  EXPECT_EQ(taken.load(), total);
  uint64_t dummy[2];
  // Once every consumer has finished, nothing is left in the ring.
  EXPECT_EQ(vqueue_get(q.h, dummy, 0), VERR_PENDING);
}

// Capacities of 4 and 8, far below the element counts, make producers meet a full ring and
// consumers an empty one.
TEST(Vqueue, StressOneProducerOneConsumer) { stress(4, 1, 1, 20000); }
TEST(Vqueue, StressManyProducersManyConsumers) { stress(8, 3, 2, 5000); }

}  // namespace
