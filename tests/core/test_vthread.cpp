#include "core/vthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/vruntime.h"
#include "tests/core/vthread_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void* return_arg(void* arg) { return arg; }

TEST(Vthread, CreateJoinResultAndRecord) {
  static char marker;
  vhandle t = nullptr;
  ASSERT_EQ(vthread_create(&t, return_arg, &marker, 0, 100, 16, nullptr), 0);
  EXPECT_EQ(vthread_join(t), 0);  // from a plain thread
  EXPECT_EQ(vthread_result(t), &marker);
  vthread* rec = vthread_record(t);
  EXPECT_STREQ(rec->name, "unknown");
  EXPECT_EQ(rec->period, 100u);
  EXPECT_TRUE(rec->finished);
  EXPECT_EQ(vthread_join(t), 0);  // again: already finished
  vobj_release(t);

  EXPECT_EQ(vthread_create(nullptr, nullptr, nullptr, 0, 0, 16, "x"), VERR_INVAL);
  // The test's own thread was given a record of its own, marked foreign.
  ASSERT_NE(vthread_self(), nullptr);
  EXPECT_TRUE(vthread_self()->foreign);
  EXPECT_EQ(vthread_record(vthread_current()), vthread_self());
}

TEST(Vthread, NameIsCutTo31Characters) {
  const std::string long_name(40, 'n');
  vhandle t = nullptr;
  ASSERT_EQ(vthread_create(&t, return_arg, nullptr, 0, 0, 16, long_name.c_str()), 0);
  EXPECT_EQ(std::string(vthread_record(t)->name), long_name.substr(0, 31));
  EXPECT_EQ(vthread_join(t), 0);
  vobj_release(t);
}

TEST(Vthread, CurrentAndSelfJoin) {
  framework_thread t([] {
    vhandle me = vthread_current();
    ASSERT_NE(me, nullptr);
    EXPECT_TRUE(vthread_valid(me));
    EXPECT_EQ(vthread_record(me), vthread_self());
    EXPECT_EQ(vthread_join(me), VERR_DEADLOCK);
  });
  EXPECT_EQ(t.join(), 0);
}

TEST(Vthread, PriorityLevels) {
  struct Case {
    uint8_t priority;
    int level;  // 0 idle .. 6 time critical
  } const cases[] = {{0, 0},  {1, 0},  {5, 0},  {6, 1},  {10, 1}, {11, 2}, {15, 2},
                     {16, 3}, {20, 3}, {21, 4}, {25, 4}, {26, 5}, {30, 5}, {31, 6}};
  for (const Case& c : cases) EXPECT_EQ(vthread_priority_level(c.priority), c.level) << int(c.priority);
}

// The record keeps 0..31: a larger priority is stored (and applied) as 31.
TEST(Vthread, PriorityAboveTheRangeIsClamped) {
  struct Case {
    uint8_t asked;
    uint8_t stored;
  } const cases[] = {{11, 11}, {31, 31}, {32, 31}, {200, 31}, {255, 31}};
  for (const Case& c : cases) {
    vhandle t = nullptr;
    ASSERT_EQ(vthread_create(&t, return_arg, nullptr, 0, 0, c.asked, "prio"), 0);
    EXPECT_EQ(vthread_join(t), 0);
    EXPECT_EQ(vthread_record(t)->priority, c.stored) << int(c.asked);
    vobj_release(t);
  }
}

// A wake request made before the wait is consumed by it, once.
TEST(Vthread, WakeBeforeWaitReturnsAtOnceOnce) {
  run_on_vthread([] {
    ASSERT_EQ(vthread_wake(vthread_current()), 0);
    EXPECT_EQ(vthread_wait(VTIMEOUT_INFINITE), 0);
    EXPECT_EQ(vthread_wait(0), VERR_PENDING);
    const auto t0 = steady_clock::now();
    EXPECT_EQ(vthread_wait(100), VERR_TIMEOUT);
    EXPECT_GE(ms_since(t0), 9.0);
  });
  EXPECT_EQ(vthread_wait(0), VERR_ACCESS);  // not a framework thread
}

TEST(Vthread, WakeFromAnotherThread) {
  std::atomic<bool> waiting{false};
  framework_thread t([&] {
    waiting = true;
    EXPECT_EQ(vthread_wait(VTIMEOUT_INFINITE), 0);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(vthread_wake(t.handle()), 0);  // from a plain thread
  EXPECT_EQ(t.join(), 0);
}

// A stop request ends waits with -16: one already made before the wait, one
// made while waiting, and a join that waits for a thread that does not end.
TEST(Vthread, StopRequestsInterruptWaits) {
  run_on_vthread([] {
    ASSERT_EQ(vthread_request_stop(vthread_current(), 0x00010000), 0);
    EXPECT_TRUE(vthread_stop_requested());
    EXPECT_EQ(vthread_wait(VTIMEOUT_INFINITE), VERR_INTERRUPTED);
  });
  EXPECT_EQ(vthread_request_stop(nullptr, 0x00010000), VERR_INVAL);

  std::atomic<bool> waiting{false};
  framework_thread sleeper([&] {
    waiting = true;
    EXPECT_EQ(vthread_wait(VTIMEOUT_INFINITE), VERR_INTERRUPTED);
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_EQ(vthread_request_stop(sleeper.handle(), 0x10000000), 0);
  EXPECT_EQ(sleeper.join(), 0);

  // The joiner waits for `blocked`, which waits for a wake; stopping the
  // joiner ends its join, then `blocked` is woken and ends normally.
  framework_thread blocked([] { EXPECT_EQ(vthread_wait(VTIMEOUT_INFINITE), 0); });
  std::atomic<bool> joining{false};
  framework_thread joiner([&] {
    joining = true;
    EXPECT_EQ(vthread_join(blocked.handle()), VERR_INTERRUPTED);
  });
  ASSERT_TRUE(eventually([&] { return joining.load(); }));
  ASSERT_EQ(vthread_request_stop(joiner.handle(), 0x00200000), 0);
  EXPECT_EQ(joiner.join(), 0);
  EXPECT_EQ(vthread_wake(blocked.handle()), 0);
  EXPECT_EQ(blocked.join(), 0);
}

// The record lives as long as someone holds it; the thread's own reference
// goes when it ends.
TEST(Vthread, ThreadDropsItsOwnReference) {
  vhandle t = nullptr;
  ASSERT_EQ(vthread_create(&t, return_arg, nullptr, 0, 0, 16, "own"), 0);
  ASSERT_EQ(vthread_join(t), 0);
  ASSERT_TRUE(eventually([&] { return vobj_header(t)->count.load() == 1; }));
  EXPECT_TRUE(vthread_valid(t));
  EXPECT_EQ(vobj_release(t), 0);
}

}  // namespace
