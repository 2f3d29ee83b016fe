// Helpers for tests that need framework threads (stop requests, wake-ups, a
// record of the framework's own making) and for waiting on other threads.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <utility>

#include "core/vobj.h"
#include "core/vthread.h"

// A framework thread running fn; joined (and its handle released) when the
// object goes out of scope. Priority 16 is the normal system priority.
class framework_thread {
 public:
  explicit framework_thread(std::function<void()> fn, const char* name = "test")
      : fn_(std::make_unique<std::function<void()>>(std::move(fn))) {
    const verr_t rc = vthread_create(&handle_, trampoline, fn_.get(), 0, 0, 16, name);
    EXPECT_EQ(rc, 0);
    if (rc != 0) handle_ = nullptr;
  }
  framework_thread(const framework_thread&) = delete;
  framework_thread& operator=(const framework_thread&) = delete;
  ~framework_thread() { join(); }

  // Joins once; later calls return 0.
  verr_t join() {
    if (!handle_) return 0;
    const verr_t rc = vthread_join(handle_);
    vobj_release(handle_);
    handle_ = nullptr;
    return rc;
  }
  vhandle handle() const { return handle_; }

 private:
  static void* trampoline(void* p) {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  }
  std::unique_ptr<std::function<void()>> fn_;
  vhandle handle_ = nullptr;
};

// Runs fn on a framework thread and waits until it has finished.
inline void run_on_vthread(std::function<void()> fn) {
  framework_thread t(std::move(fn));
  EXPECT_EQ(t.join(), 0);
}

// Milliseconds since t0 on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Waits (a bounded while) until pred holds; tests use it to let another
// thread reach a blocking call.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The system id of the process's thread whose name (as the system keeps
// it, at most 15 characters) is name, or -1. Threads name themselves as they
// start: look with eventually().
inline long thread_named(const std::string& name) {
  const std::string want = name.substr(0, 15);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == want) return std::stol(e.path().filename().string());
  }
  return -1;
}

// How often thread tid has gone to sleep and woken since it started (the
// system's count of its voluntary context switches); -1 when unknown. An
// idle thread that polls shows up here.
inline long wakeups_of(long tid) {
  std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// The wake-ups of thread tid over ms of idle time.
inline long wakeups_while_idle(long tid, int ms) {
  const long before = wakeups_of(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const long after = wakeups_of(tid);
  return before < 0 || after < 0 ? -1 : after - before;
}
