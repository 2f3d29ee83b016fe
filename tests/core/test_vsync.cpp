#include "core/vsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/vruntime.h"
#include "core/vthread.h"
#include "tests/core/vthread_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Owns a handle for the length of a test.
struct handle_guard {
  vhandle h = nullptr;
  ~handle_guard() { vobj_release(h); }
};

TEST(Vtick, ConversionsAndSleep) {
  struct Case {
    uint32_t ticks, ms;
  } const cases[] = {{0, 0}, {1, 1}, {5, 1}, {10, 1}, {11, 1}, {25, 2}, {30000, 3000}, {0xFFFFFFFEu, 429496729u}};
  for (const Case& c : cases) EXPECT_EQ(vtick_to_ms(c.ticks), c.ms) << c.ticks;

  ASSERT_EQ(vruntime_init(), 0);
  EXPECT_EQ(vsleep(0), 0);
  const int64_t t0 = vtick();
  const auto c0 = steady_clock::now();
  EXPECT_EQ(vsleep(100), 0);
  EXPECT_GE(ms_since(c0), 10.0);
  EXPECT_GE(vtick() - t0, 100);
}

// Recursion, ownership and the time-outs of a held mutex.
TEST(Vmutex, RecursiveOwnedAndTimed) {
  handle_guard m;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  std::atomic<int> stage{0};
  framework_thread owner([&] {
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ASSERT_EQ(vmutex_lock(m.h, 0), 0);  // the owner again: no wait
    stage = 1;
    eventually([&] { return stage.load() == 2; });
    EXPECT_EQ(vmutex_unlock(m.h), 0);
    stage = 3;
    eventually([&] { return stage.load() == 4; });
    stage = 5;
    EXPECT_EQ(vmutex_unlock(m.h), 0);
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  run_on_vthread([&] {
    EXPECT_EQ(vmutex_lock(m.h, 0), VERR_PENDING);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(vmutex_lock(m.h, 100), VERR_TIMEOUT);
    EXPECT_GE(ms_since(t0), 9.0);
    EXPECT_EQ(vmutex_unlock(m.h), VERR_NOTOWNER);
    stage = 2;
    eventually([&] { return stage.load() == 3; });
    EXPECT_EQ(vmutex_lock(m.h, 0), VERR_PENDING);  // one level still held
    stage = 4;
    EXPECT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);  // waits for the last unlock
    EXPECT_EQ(stage.load(), 5);
    EXPECT_EQ(vmutex_unlock(m.h), 0);
    EXPECT_EQ(vmutex_unlock(m.h), VERR_NOTOWNER);
  });
  EXPECT_EQ(owner.join(), 0);
}

// A thread the framework did not start locks for real: a framework thread
// finds the locks it holds taken.
TEST(Vmutex, PlainThreadLocksForReal) {
  handle_guard m, l;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  ASSERT_EQ(vrwlock_create(&l.h), 0);
  ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
  ASSERT_EQ(vrwlock_read(l.h), 0);
  run_on_vthread([&] {
    EXPECT_EQ(vmutex_lock(m.h, 0), VERR_PENDING);
    EXPECT_EQ(vmutex_unlock(m.h), VERR_NOTOWNER);
    EXPECT_EQ(vrwlock_read(l.h), 0);  // shared with the plain thread
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
  });
  EXPECT_EQ(vmutex_unlock(m.h), 0);
  EXPECT_EQ(vrwlock_unlock(l.h), 0);
}

// A thread that ends holding locks has them released: a contender already
// waiting gets the mutex, and the rwlock is free for a writer.
TEST(Vsync, ThreadEndReleasesHeldLocks) {
  handle_guard m, l1, l2;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  ASSERT_EQ(vrwlock_create(&l1.h), 0);
  ASSERT_EQ(vrwlock_create(&l2.h), 0);
  std::atomic<bool> holding{false}, leave{false};
  framework_thread holder([&] {
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ASSERT_EQ(vrwlock_write(l1.h), 0);
    ASSERT_EQ(vrwlock_write(l1.h), 0);
    ASSERT_EQ(vrwlock_read(l2.h), 0);
    ASSERT_EQ(vrwlock_read(l2.h), 0);
    holding = true;
    eventually([&] { return leave.load(); });
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::atomic<bool> contending{false};
  framework_thread contender([&] {
    contending = true;
    EXPECT_EQ(vmutex_lock(m.h, 30000), 0);  // bounded: a fault fails, not hangs
    EXPECT_EQ(vmutex_unlock(m.h), 0);
  });
  ASSERT_TRUE(eventually([&] { return contending.load(); }));
  leave = true;
  EXPECT_EQ(holder.join(), 0);
  EXPECT_EQ(contender.join(), 0);
  run_on_vthread([&] {
    EXPECT_EQ(vmutex_lock(m.h, 0), 0);
    EXPECT_EQ(vmutex_unlock(m.h), 0);
    EXPECT_EQ(vrwlock_write(l1.h), 0);
    EXPECT_EQ(vrwlock_unlock(l1.h), 0);
    EXPECT_EQ(vrwlock_write(l2.h), 0);
    EXPECT_EQ(vrwlock_unlock(l2.h), 0);
  });
}

// A mutex whose last reference goes while another thread holds it is freed
// when that thread ends; the holder's later unlock reports the dead handle.
TEST(Vmutex, ReleasedWhileHeldElsewhere) {
  vhandle m = nullptr;
  ASSERT_EQ(vmutex_create(&m), 0);
  std::atomic<int> stage{0};
  framework_thread holder([&] {
    ASSERT_EQ(vmutex_lock(m, VTIMEOUT_INFINITE), 0);
    stage = 1;
    eventually([&] { return stage.load() == 2; });
    EXPECT_EQ(vmutex_unlock(m), VERR_INVAL);
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  EXPECT_EQ(vobj_release(m), 0);
  stage = 2;
  EXPECT_EQ(holder.join(), 0);
}

TEST(Vrwlock, RecursionAndOwnership) {
  handle_guard l;
  ASSERT_EQ(vrwlock_create(&l.h), 0);
  run_on_vthread([&] {
    EXPECT_EQ(vrwlock_unlock(l.h), VERR_NOTOWNER);
    ASSERT_EQ(vrwlock_write(l.h), 0);
    ASSERT_EQ(vrwlock_write(l.h), 0);
    EXPECT_EQ(vrwlock_read(l.h), VERR_DEADLOCK);  // would wait for itself
    run_on_vthread([&] { EXPECT_EQ(vrwlock_unlock(l.h), VERR_NOTOWNER); });
    EXPECT_EQ(vrwlock_unlock(l.h), VERR_PENDING);
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
    EXPECT_EQ(vrwlock_unlock(l.h), VERR_NOTOWNER);

    ASSERT_EQ(vrwlock_read(l.h), 0);
    ASSERT_EQ(vrwlock_read(l.h), 0);
    EXPECT_EQ(vrwlock_write(l.h), VERR_DEADLOCK);
    run_on_vthread([&] {
      EXPECT_EQ(vrwlock_unlock(l.h), VERR_NOTOWNER);
      EXPECT_EQ(vrwlock_read(l.h), 0);  // readers share
      EXPECT_EQ(vrwlock_unlock(l.h), 0);
    });
    EXPECT_EQ(vrwlock_unlock(l.h), VERR_PENDING);
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
    // Released twice after two reads: a writer gets it next.
    run_on_vthread([&] {
      EXPECT_EQ(vrwlock_write(l.h), 0);
      EXPECT_EQ(vrwlock_unlock(l.h), 0);
    });
  });
}

// With a writer waiting, a new reader waits even though a reader holds the
// lock: the writer goes first.
TEST(Vrwlock, WritersArePreferred) {
  handle_guard l;
  ASSERT_EQ(vrwlock_create(&l.h), 0);
  std::atomic<int> order{0}, writer_at{0}, reader_at{0};
  std::atomic<bool> held{false}, writer_started{false}, reader_started{false}, release{false};
  framework_thread first_reader([&] {
    ASSERT_EQ(vrwlock_read(l.h), 0);
    held = true;
    eventually([&] { return release.load(); });
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  framework_thread writer([&] {
    writer_started = true;
    ASSERT_EQ(vrwlock_write(l.h), 0);
    writer_at = ++order;
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
  });
  ASSERT_TRUE(eventually([&] { return writer_started.load(); }));
  std::this_thread::sleep_for(milliseconds(50));  // let the writer reach its wait
  framework_thread second_reader([&] {
    reader_started = true;
    ASSERT_EQ(vrwlock_read(l.h), 0);
    reader_at = ++order;
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
  });
  ASSERT_TRUE(eventually([&] { return reader_started.load(); }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(reader_at.load(), 0);  // still waiting behind the writer
  release = true;
  EXPECT_EQ(first_reader.join(), 0);
  EXPECT_EQ(writer.join(), 0);
  EXPECT_EQ(second_reader.join(), 0);
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
}

TEST(Vcond, SignalWakesWaiters) {
  handle_guard m, c;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  ASSERT_EQ(vcond_create(m.h, &c.h), 0);
  int ready = 0;  // guarded by m
  std::atomic<int> woken{0};
  auto waiter = [&] {
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    while (ready == 0) ASSERT_EQ(vcond_wait(c.h, VTIMEOUT_INFINITE, nullptr), 0);
    --ready;
    ++woken;
    EXPECT_EQ(vmutex_unlock(m.h), 0);
  };
  std::vector<std::unique_ptr<framework_thread>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<framework_thread>(waiter));
  run_on_vthread([&] {
    // One signal wakes one waiter.
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ready = 1;
    ASSERT_EQ(vmutex_unlock(m.h), 0);
    EXPECT_EQ(vcond_signal(c.h, 1), 0);
    EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
    // A signal to all wakes the rest.
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ready = 2;
    ASSERT_EQ(vmutex_unlock(m.h), 0);
  });
  // Keep signalling all until everyone is through: a waiter that had not yet
  // gone to sleep needs no signal, one that had needs one.
  EXPECT_TRUE(eventually([&] {
    vcond_signal(c.h, -1);
    return woken.load() == 3;
  }));
  for (auto& w : waiters) EXPECT_EQ(w->join(), 0);
}

TEST(Vcond, WaitRulesWithoutSignal) {
  handle_guard m, c;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  ASSERT_EQ(vcond_create(m.h, &c.h), 0);
  run_on_vthread([&] {
    EXPECT_EQ(vcond_wait(c.h, 10, nullptr), VERR_NOTOWNER);  // mutex not held
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    EXPECT_EQ(vcond_wait(c.h, 0, nullptr), 0);
    uint32_t start = 0;
    const uint32_t before = static_cast<uint32_t>(vtick());
    const auto t0 = steady_clock::now();
    EXPECT_EQ(vcond_wait(c.h, 100, &start), 0);  // times out, reports the re-lock
    EXPECT_GE(ms_since(t0), 9.0);
    EXPECT_LT(start - before, 100000u);  // the tick at which the wait began
    EXPECT_EQ(vmutex_unlock(m.h), 0);  // held again after the wait
    EXPECT_EQ(vmutex_unlock(m.h), VERR_NOTOWNER);
  });
  EXPECT_EQ(vcond_signal(c.h, 5), 0);  // no waiters: nothing to do
}

// Several framework threads count under one mutex, with recursion and
// bounded waits mixed in; nothing is lost.
TEST(Vmutex, StressCounter) {
  handle_guard m;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  constexpr int kThreads = 4, kRounds = 5000;
  long counter = 0;
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(std::make_unique<framework_thread>([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        verr_t rc;
        while ((rc = vmutex_lock(m.h, (i + t) % 3 == 0 ? 1 : VTIMEOUT_INFINITE)) == VERR_TIMEOUT) {
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(vmutex_lock(m.h, 0), 0);
        ++counter;
        ASSERT_EQ(vmutex_unlock(m.h), 0);
        ASSERT_EQ(vmutex_unlock(m.h), 0);
      }
    }));
  for (auto& t : threads) EXPECT_EQ(t->join(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Readers see a consistent pair while writers change it.
TEST(Vrwlock, StressReadersAndWriters) {
  handle_guard l;
  ASSERT_EQ(vrwlock_create(&l.h), 0);
  long a = 0, b = 0;  // guarded by l: always equal
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int w = 0; w < 2; ++w)
    threads.push_back(std::make_unique<framework_thread>([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(vrwlock_write(l.h), 0);
        ++a;
        ++b;
        ASSERT_EQ(vrwlock_unlock(l.h), 0);
      }
    }));
  for (int r = 0; r < 3; ++r)
    threads.push_back(std::make_unique<framework_thread>([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(vrwlock_read(l.h), 0);
        ASSERT_EQ(vrwlock_read(l.h), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(vrwlock_unlock(l.h), VERR_PENDING);
        ASSERT_EQ(vrwlock_unlock(l.h), 0);
      }
    }));
  for (auto& t : threads) EXPECT_EQ(t->join(), 0);
  EXPECT_EQ(a, 2L * kRounds);
}

}  // namespace
