// Workers: names of port and thread, handlers on the worker's thread in
// arrival order, what handler results do to an iocb, a main function that
// ends the thread, stopping from inside and while others post.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/vruntime.h"
#include "core/vthread.h"
#include "fs/vufs.h"
#include "io/fsiocp.h"
#include "io/viocb.h"
#include "io/vworker.h"
#include "tests/core/vthread_fixture.h"

namespace {

verr_t idle_main(void*) { return 0; }

// A worker released at scope exit (which stops it).
struct worker {
  vhandle w;
  explicit worker(const char* name, vworker_main_fn fn = idle_main, void* arg = nullptr)
      : w(vworker_create(fn, arg, name)) {}
  ~worker() {
    if (w) vobj_release(w);
  }
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
};

std::string thread_name(vhandle w) {
  vobj_ref t(vworker_thread(w));
  return t ? vthread_record(t.get())->name : "";
}

// What a handler saw, for the iocbs of one test.
struct trace {
  std::mutex lock;
  std::vector<std::pair<vhandle, vhandle>> calls;  // iocb, thread
};

verr_t record_call(vhandle iocb, void*, void*) {
  auto* t = static_cast<trace*>(viocb_fields(iocb)->user_data);
  std::lock_guard g(t->lock);
  t->calls.emplace_back(iocb, vthread_current());
  return static_cast<verr_t>(viocb_fields(iocb)->position);  // the result the test asked for
}

// An armed iocb whose handler records the call and returns result.
vhandle traced_iocb(trace* t, verr_t result) {
  vhandle h = viocb_create();
  viocb* f = viocb_fields(h);
  f->handler = record_call;
  f->user_data = t;
  f->position = result;
  EXPECT_TRUE(viocb_begin(h, nullptr));
  return h;
}

TEST(Vworker, NamesPortAndThread) {
  run_on_vthread([] {
    worker m("main");
    ASSERT_NE(m.w, nullptr);
    vhandle port = vworker_port(m.w);
    EXPECT_TRUE(vufs_is_type(port, "fsiocp"));
    EXPECT_EQ(thread_name(m.w), "main.mainthd");

    const std::string longname(40, 'n');
    worker l(longname.c_str());
    ASSERT_NE(l.w, nullptr);
    EXPECT_EQ(thread_name(l.w), std::string(31, 'n'));

    // Worker ports are anonymous: the listing shows them as ".".
    vhandle listing = vufs_open(VIOCP_PREFIX, VUFS_READ, 0, nullptr, nullptr);
    ASSERT_NE(listing, nullptr);
    char buf[256] = {};
    uint32_t len = sizeof buf - 1;
    ASSERT_TRUE(vufs_read(listing, buf, &len, nullptr, nullptr));
    EXPECT_NE(std::string(buf, len).find(".,0,0,0,0,0;"), std::string::npos);
    vufs_close(listing);

    vhandle bound = nullptr;
    len = 8;
    ASSERT_TRUE(vufs_getopt(port, VIOCP_OPT_WORKER, &bound, &len));
    EXPECT_EQ(bound, m.w);
    vobj_release(bound);

    EXPECT_EQ(vworker_port(port), nullptr);
    EXPECT_EQ(verr_get(), VERR_INVAL);
    EXPECT_EQ(vworker_post(port, nullptr, 1), VERR_INVAL);
  });
}

TEST(Vworker, HandlersRunOnTheWorkerThreadInArrivalOrder) {
  run_on_vthread([] {
    trace t;
    worker wk("order");
    ASSERT_NE(wk.w, nullptr);
    vhandle a = traced_iocb(&t, 0), b = traced_iocb(&t, -9);
    ASSERT_EQ(vworker_post(wk.w, a, 1), 0);
    ASSERT_EQ(vworker_post(wk.w, b, 1), 0);
    verr_t ra = 1, rb = 1;
    EXPECT_EQ(viocb_wait(a, 50000, &ra), 0);
    EXPECT_EQ(viocb_wait(b, 50000, &rb), 0);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, -9);
    vobj_ref th(vworker_thread(wk.w));
    ASSERT_EQ(t.calls.size(), 2u);
    EXPECT_EQ(t.calls[0], std::make_pair(a, th.get()));
    EXPECT_EQ(t.calls[1], std::make_pair(b, th.get()));
    vobj_release(a);
    vobj_release(b);
  });
}

// Nothing to do, the worker's thread sleeps until a post wakes it; a post
// is handled at once.
TEST(Vworker, IdleWorkerSleepsUntilAPost) {
  run_on_vthread([] {
    trace t;
    worker wk("idle");
    ASSERT_NE(wk.w, nullptr);
    long tid = -1;
    ASSERT_TRUE(eventually([&] { return (tid = thread_named("idle.mainthd")) > 0; }));
    const long woke = wakeups_while_idle(tid, 300);
    EXPECT_GE(woke, 0);
    EXPECT_LE(woke, 2);
    vhandle a = traced_iocb(&t, 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(vworker_post(wk.w, a, 1), 0);
    verr_t ra = 1;
    EXPECT_EQ(viocb_wait(a, 50000, &ra), 0);
    EXPECT_LT(ms_since(t0), 100);
    vobj_release(a);
  });
}

// vworker_handle_iocb: 1 and other positive results leave the iocb to the
// handler; zero and negative ones complete it; no handler completes with -43.
TEST(Vworker, HandlerResultDecidesCompletion) {
  run_on_vthread([] {
    trace t;
    struct {
      verr_t handler_result;  // position carries it; INT32_MIN: no handler
      verr_t returned;
      bool completed;
    } const cases[] = {
        {0, 0, true}, {-22, -22, true}, {1, 1, false}, {7, 7, false}, {INT32_MIN, VERR_NOHANDLER, true},
    };
    for (const auto& c : cases) {
      vhandle h = traced_iocb(&t, c.handler_result);
      if (c.handler_result == INT32_MIN) viocb_fields(h)->handler = nullptr;
      EXPECT_EQ(vworker_handle_iocb(h), c.returned);
      verr_t result = 1;
      EXPECT_EQ(viocb_wait(h, 0, &result), c.completed ? 0 : VERR_PENDING) << c.handler_result;
      if (c.completed) {
        EXPECT_EQ(result, c.returned);
      }
      vobj_release(h);
    }
  });
}

TEST(Vworker, KeptIocbDoesNotHoldUpTheNext) {
  run_on_vthread([] {
    trace t;
    worker wk("keeper");
    ASSERT_NE(wk.w, nullptr);
    vhandle kept = traced_iocb(&t, VERR_IDENTIFY), next = traced_iocb(&t, 0);
    ASSERT_EQ(vworker_post(wk.w, kept, 1), 0);
    ASSERT_EQ(vworker_post(wk.w, next, 1), 0);
    EXPECT_EQ(viocb_wait(next, 50000, nullptr), 0);
    EXPECT_EQ(viocb_wait(kept, 0, nullptr), VERR_PENDING);
    EXPECT_TRUE(viocb_complete(kept, 0));
    vobj_release(kept);
    vobj_release(next);
  });
}

verr_t main_returns_5(void*) { return 5; }

TEST(Vworker, MainFunctionResultEndsTheThreadWithoutServing) {
  run_on_vthread([] {
    trace t;
    vhandle w = vworker_create(main_returns_5, nullptr, "five");
    ASSERT_NE(w, nullptr);
    {
      vobj_ref th(vworker_thread(w));
      ASSERT_TRUE(th);
      EXPECT_EQ(vthread_join(th.get()), 0);
      EXPECT_EQ(vthread_result(th.get()), reinterpret_cast<void*>(5));
    }
    vhandle h = traced_iocb(&t, 0);
    EXPECT_EQ(vworker_post(w, h, 1), 0);  // accepted, never served
    EXPECT_EQ(viocb_wait(h, 0, nullptr), VERR_PENDING);
    EXPECT_TRUE(t.calls.empty());
    // Stopping hands what is left to the stopping thread.
    vobj_release(w);
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].second, vthread_current());
    EXPECT_EQ(viocb_wait(h, 0, nullptr), 0);
    vobj_release(h);
  });
}

// A handler that stops (or drops the last handle of) its own worker.
struct self_stop {
  vhandle w = nullptr;
  bool release = false;
  verr_t stop_result = 1;
};

verr_t stop_own_worker(vhandle iocb, void*, void*) {
  auto* s = static_cast<self_stop*>(viocb_fields(iocb)->user_data);
  if (s->release) {
    vobj_release(std::exchange(s->w, nullptr));
    s->stop_result = 0;
  } else {
    s->stop_result = vworker_stop(s->w);
  }
  return 0;
}

TEST(Vworker, StopAndDestroyFromTheWorkersOwnThread) {
  for (bool release : {false, true}) {
    run_on_vthread([release] {
      self_stop s;
      s.release = release;
      s.w = vworker_create(idle_main, nullptr, "selfstop");
      ASSERT_NE(s.w, nullptr);
      vobj_ref th(vworker_thread(s.w));
      ASSERT_TRUE(th);
      vhandle h = viocb_create();
      viocb_fields(h)->handler = stop_own_worker;
      viocb_fields(h)->user_data = &s;
      ASSERT_TRUE(viocb_begin(h, nullptr));
      vhandle w = s.w;  // the handler may drop the last handle
      ASSERT_EQ(vworker_post(w, h, 1), 0);
      EXPECT_EQ(viocb_wait(h, 50000, nullptr), 0);
      EXPECT_EQ(vthread_join(th.get()), 0);  // the thread ended by itself
      EXPECT_EQ(s.stop_result, 0);
      if (!release) {
        EXPECT_EQ(vworker_thread(s.w), nullptr);
        vhandle late = viocb_create();
        EXPECT_EQ(vworker_post(s.w, late, 1), VERR_CLOSED);
        vobj_release(late);
        vobj_release(s.w);
      }
      vobj_release(h);
    });
  }
}

verr_t count_handled(vhandle iocb, void*, void*) {
  static_cast<std::atomic<int>*>(viocb_fields(iocb)->user_data)->fetch_add(1);
  return 0;
}

// Every post the port took is handled exactly once, by the worker or by the
// stopping thread; later posts are refused.
TEST(Vworker, PostingWhileTheWorkerStops) {
  run_on_vthread([] {
    vhandle w = vworker_create(idle_main, nullptr, "busy");
    ASSERT_NE(w, nullptr);
    std::atomic<int> accepted{0}, handled{0};
    std::atomic<bool> go{false};
    auto poster = [&] {
      while (!go.load()) {
      }
      // Posts until the port refuses, then a few more that must be refused too.
      for (int late = 0; late < 10;) {
        vhandle h = viocb_create();
        viocb_fields(h)->handler = count_handled;
        viocb_fields(h)->user_data = &handled;
        const verr_t rc = vworker_post(w, h, 0);
        vobj_release(h);
        if (rc == 0) {
          EXPECT_EQ(late, 0);
          accepted.fetch_add(1);
        } else {
          EXPECT_EQ(rc, VERR_CLOSED);
          ++late;
        }
      }
    };
    {
      framework_thread p1(poster, "poster1"), p2(poster, "poster2");
      go.store(true);
      while (handled.load() < 100) vsleep(10);
      EXPECT_EQ(vworker_stop(w), 0);
    }
    EXPECT_EQ(handled.load(), accepted.load());
    vobj_release(w);
  });
}

}  // namespace
