// Locks, waits and queue claims behave the same on every kind of thread: on
// framework threads and on plain std::threads, which receive a record of
// their own on first need. Each case runs on both kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/vsem.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "core/vwaitq.h"
#include "io/viocb.h"
#include "platform/pal_thread.h"
#include "tests/core/vthread_fixture.h"

namespace {

enum class kind { plain, framework };

const char* name_of(kind k) { return k == kind::plain ? "std::thread" : "vthread"; }

// A running thread of either kind; joined when it goes out of scope.
class any_thread {
 public:
  any_thread(kind k, std::function<void()> fn) {
    if (k == kind::plain)
      plain_ = std::thread(std::move(fn));
    else
      framework_ = std::make_unique<framework_thread>(std::move(fn));
  }
  ~any_thread() { join(); }
  void join() {
    if (plain_.joinable()) plain_.join();
    if (framework_) framework_->join();
  }

 private:
  std::thread plain_;
  std::unique_ptr<framework_thread> framework_;
};

void run_on(kind k, std::function<void()> fn) { any_thread(k, std::move(fn)).join(); }

// Owns a handle for the length of a test.
struct handle_guard {
  vhandle h = nullptr;
  ~handle_guard() { vobj_release(h); }
};

constexpr kind kKinds[] = {kind::plain, kind::framework};

// Two threads of one kind take turns in a section under each lock form. The
// holder gives up the processor inside, so a lock that does not exclude lets
// the other thread in: it is seen there, and increments of a plain counter
// are lost (the sanitizer also sees the race).
TEST(ThreadKinds, LocksExcludeEachOther) {
  constexpr int kRounds = 2000;
  for (kind k : kKinds) {
    SCOPED_TRACE(name_of(k));
    handle_guard m, l;
    ASSERT_EQ(vmutex_create(&m.h), 0);
    ASSERT_EQ(vrwlock_create(&l.h), 0);
    struct form {
      const char* what;
      std::function<verr_t()> lock, unlock;
    } const forms[] = {
        {"vmutex", [&] { return vmutex_lock(m.h, VTIMEOUT_INFINITE); }, [&] { return vmutex_unlock(m.h); }},
        {"vrwlock", [&] { return vrwlock_write(l.h); }, [&] { return vrwlock_unlock(l.h); }},
    };
    for (const form& f : forms) {
      int counter = 0;
      std::atomic<bool> inside{false};
      std::atomic<int> overlaps{0};
      auto body = [&] {
        for (int i = 0; i < kRounds; ++i) {
          ASSERT_EQ(f.lock(), 0);
          if (inside.exchange(true)) ++overlaps;
          const int seen = counter;
          pal_yield();
          counter = seen + 1;
          inside = false;
          ASSERT_EQ(f.unlock(), 0);
        }
      };
      {
        any_thread a(k, body), b(k, body);
      }
      EXPECT_EQ(overlaps.load(), 0) << f.what;
      EXPECT_EQ(counter, 2 * kRounds) << f.what;
    }
  }
}

// Bounded waits that run out sleep rather than spin: a 30 ms wait uses far
// less processor time than 30 ms, whatever the thread.
TEST(ThreadKinds, TimedWaitsSleep) {
  for (kind k : kKinds) {
    SCOPED_TRACE(name_of(k));
    handle_guard q, sem;
    ASSERT_EQ(vwaitq_create(&q.h), 0);
    ASSERT_EQ(vsem_create(1, &sem.h), 0);
    vhandle io = viocb_create();
    ASSERT_TRUE(viocb_begin(io, nullptr));
    struct wait_case {
      const char* what;
      std::function<verr_t()> wait;
    } const cases[] = {
        {"vwaitq_get", [&] { vhandle n; return vwaitq_get(q.h, &n, 300, false, false); }},
        {"vwaitq_wait_state", [&] { uint32_t v = 1; return vwaitq_wait_state(q.h, 0, 300, &v); }},
        {"vsem_wait", [&] { return vsem_wait(sem.h, 300); }},
        {"viocb_wait", [&] { verr_t r; return viocb_wait(io, 300, &r); }},
    };
    for (const wait_case& c : cases) {
      run_on(k, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t cpu0 = pal_thread_cpu_ns();
        EXPECT_EQ(c.wait(), VERR_TIMEOUT) << c.what;
        const double cpu_ms = static_cast<double>(pal_thread_cpu_ns() - cpu0) / 1e6;
        const double wall_ms = ms_since(t0);
        EXPECT_GE(wall_ms, 29.0) << c.what;
        EXPECT_LT(cpu_ms, wall_ms / 4) << c.what;
      });
    }
    viocb_complete(io, 0);
    vobj_release(io);
  }
}

// A claim by a put makes the caller the owner (1) and later claims answer 0
// until the owner lets go; only the owner can let go.
TEST(ThreadKinds, QueueClaimHasOneOwner) {
  for (kind first : kKinds) {
    for (kind second : kKinds) {
      SCOPED_TRACE(std::string(name_of(first)) + " then " + name_of(second));
      handle_guard q, a, b;
      ASSERT_EQ(vwaitq_create(&q.h), 0);
      ASSERT_EQ(vmutex_create(&a.h), 0);  // any live objects serve as nodes
      ASSERT_EQ(vmutex_create(&b.h), 0);
      std::atomic<bool> claimed{false}, checked{false};
      any_thread owner(first, [&] {
        uint8_t claim = 9;
        vobj_retain(a.h);
        ASSERT_EQ(vwaitq_put(q.h, a.h, &claim, false), 0);
        EXPECT_EQ(claim, 1);
        claimed = true;
        ASSERT_TRUE(eventually([&] { return checked.load(); }));
        EXPECT_EQ(vwaitq_release_owner(q.h), 0);
      });
      ASSERT_TRUE(eventually([&] { return claimed.load(); }));
      run_on(second, [&] {
        uint8_t claim = 9;
        vobj_retain(b.h);
        ASSERT_EQ(vwaitq_put(q.h, b.h, &claim, false), 0);
        EXPECT_EQ(claim, 0);
        EXPECT_EQ(vwaitq_release_owner(q.h), VERR_NOTOWNER);
      });
      checked = true;
      owner.join();
      run_on(second, [&] {
        uint8_t claim = 9;
        vhandle n = nullptr;
        ASSERT_EQ(vwaitq_get(q.h, &n, 0, false, false), 0);
        ASSERT_EQ(vwaitq_put(q.h, n, &claim, false), 0);
        EXPECT_EQ(claim, 1);
      });
      vlist left;
      vlist_init(&left);
      ASSERT_EQ(vwaitq_drain(q.h, &left, 0, false), 0);
      while (!vlist_empty(&left)) {
        vlist* n = left.next;
        vlist_unlink(n);
        vobj_release(vwaitq_node_handle(n));
      }
    }
  }
}

// A plain thread's identity: a handle others may keep, joinable, and released
// with the thread, which gives up the locks it still holds. Its error slot
// keeps a code set before the record was made.
TEST(ThreadKinds, PlainThreadIdentityEndsWithTheThread) {
  handle_guard m, l;
  ASSERT_EQ(vmutex_create(&m.h), 0);
  ASSERT_EQ(vrwlock_create(&l.h), 0);
  vhandle me = nullptr;
  std::atomic<bool> holding{false}, leave{false};
  std::thread plain([&] {
    verr_set(-27);
    ASSERT_EQ(vmutex_lock(m.h, VTIMEOUT_INFINITE), 0);
    ASSERT_EQ(vrwlock_write(l.h), 0);
    EXPECT_EQ(verr_get(), -27);
    me = vthread_current();
    ASSERT_NE(me, nullptr);
    EXPECT_TRUE(vthread_self()->foreign);
    vobj_retain(me);
    EXPECT_EQ(vthread_wait(0), VERR_ACCESS);  // waits for wake requests are for framework threads
    holding = true;
    ASSERT_TRUE(eventually([&] { return leave.load(); }));
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  run_on_vthread([&] {
    EXPECT_EQ(vmutex_lock(m.h, 0), VERR_PENDING);
    leave = true;
    EXPECT_EQ(vthread_join(me), 0);
    EXPECT_EQ(vmutex_lock(m.h, 0), 0);  // released at the thread's end
    EXPECT_EQ(vmutex_unlock(m.h), 0);
    EXPECT_EQ(vrwlock_write(l.h), 0);
    EXPECT_EQ(vrwlock_unlock(l.h), 0);
  });
  plain.join();
  EXPECT_TRUE(vthread_valid(me));
  vobj_release(me);
}

}  // namespace
