// Races around the reference that an owner holds for its open files: remove
// against the last close, remove against an operation in its slot, open
// against the last close and against remove. Each row runs many rounds on two framework threads
// that start every round together; a witness device and a witness RAM file,
// made before the rounds, must stay intact (a reference dropped twice lands
// on a recycled block, which kills an unrelated object).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"
#include "tests/fs/memtype.h"

namespace {

constexpr uint32_t kShares = VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_SHARE_CALL;
constexpr uint32_t kOpen = VUFS_READ | VUFS_WRITE | kShares;
constexpr uint32_t kCreate = kOpen | VUFS_CREATE;
// Enough rounds to meet each race many times over in about a second; the
// race checker sees the orderings without needing as many.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 800;
#else
constexpr int kRounds = 3000;
#endif

vhandle open_path(const std::string& path, uint32_t mode) {
  return vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
}

// Reads one byte; 0 or the error code.
verr_t read_one(vhandle f) {
  char c;
  uint32_t len = 1;
  return vufs_read(f, &c, &len, nullptr, nullptr) ? 0 : verr_get();
}

// Two threads meet here before each step of a round. Gives up (false) after
// ten seconds, so that a lost partner fails the test instead of hanging it.
class rendezvous {
 public:
  bool meet() {
    const int phase = phase_.load();
    if (arrived_.fetch_add(1) == 1) {
      arrived_.store(0);
      phase_.fetch_add(1);
      return true;
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (phase_.load() == phase) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<int> phase_{0};
};

// Waits (bounded) until flag is set.
bool wait_for(const std::atomic<bool>& flag) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) return false;
    std::this_thread::yield();
  }
  return true;
}

// A device whose read answers at once, or, while `hold` is set, tells that it
// is in its slot and stays there until `release` is set.
struct slow_device {
  std::atomic<bool> hold{false};
  std::atomic<bool> in_slot{false};
  std::atomic<bool> release{false};

  vufs_devops table() {
    vufs_devops t{};
    t.read = [](vhandle, void*, uint32_t*, vufs_opctx*, void* user) {
      auto* d = static_cast<slow_device*>(user);
      if (d->hold.load()) {
        d->in_slot.store(true);
        wait_for(d->release);
      }
      return verr_t{0};
    };
    t.user = this;
    return t;
  }
};

// What is raced on: a stub device or a named RAM file.
struct kind {
  const char* name;
  std::string path;
  bool is_device;
};

// One round's two halves; `first` runs on thread 0, `second` on thread 1.
// Each returns false to report a wrong result.
struct scenario {
  const char* name;
  bool devices_only;  // needs a slot that can be held
  std::function<bool(const kind&, vhandle, slow_device&)> first;
  std::function<bool(const kind&, vhandle, slow_device&)> second;
  bool gone_after;  // the entry no longer exists when the round is over
};

bool remove_ok(const kind& k) {
  // The device may already have gone with its last close.
  return vufs_remove(k.path.c_str()) || (k.is_device && verr_get() == VERR_NOTFOUND);
}

// A handle an opener got must work: -5 means it was bound to an owner whose
// reference for its open files had already been given up. A fresh device
// has no table yet (-43).
bool opened_works(vhandle g) {
  const verr_t rc = read_one(g);
  vufs_close(g);
  return rc == 0 || rc == VERR_NOHANDLER;
}

const scenario kScenarios[] = {
    {"remove against the last close", false,
     [](const kind&, vhandle h, slow_device&) { return vufs_close(h); },
     [](const kind& k, vhandle, slow_device&) { return remove_ok(k); }, true},
    {"remove against a running operation, closed meanwhile", true,
     [](const kind&, vhandle h, slow_device&) {
       const verr_t rc = read_one(h);  // held in its slot until the other side is done
       return rc == 0 || rc == VERR_GONE;
     },
     [](const kind& k, vhandle h, slow_device& d) {
       const bool ok = wait_for(d.in_slot) && remove_ok(k);
       vufs_close(h);  // the only handle, while its read runs
       d.release.store(true);
       return ok;
     },
     true},
    {"open against the last close", false,
     [](const kind&, vhandle h, slow_device&) { return vufs_close(h); },
     [](const kind& k, vhandle, slow_device&) {
       vhandle g = open_path(k.path, kOpen);
       if (!g) return k.is_device && verr_get() == VERR_NOTFOUND;
       return opened_works(g);
     },
     false},
    {"create-open against the last close", false,
     [](const kind&, vhandle h, slow_device&) { return vufs_close(h); },
     [](const kind& k, vhandle, slow_device&) {
       vhandle g = open_path(k.path, kCreate);
       return g && opened_works(g);
     },
     false},
    {"create-open against remove", false,
     [](const kind& k, vhandle h, slow_device&) {
       const bool ok = remove_ok(k);
       vufs_close(h);
       return ok;
     },
     [](const kind& k, vhandle, slow_device&) {
       vhandle g = open_path(k.path, kCreate);  // the old entry or a new one
       if (!g) return false;
       const verr_t rc = read_one(g);
       vufs_close(g);
       if (rc == 0 || rc == VERR_NOHANDLER) return true;
       // An entry opened just before its remove is taken away by it (its
       // files are unbound), so the handle fails with -5; then no entry of
       // that name may be left.
       vufs_attr a{};
       return rc == VERR_GONE && !vufs_stat(k.path.c_str(), &a) && verr_get() == VERR_NOTFOUND;
     },
     false},
};

const kind kKinds[] = {
    {"stub device", "/stub/race/owner/d", true},
    {"RAM file", VUFS_RAM_PREFIX "raceowner", false},
};

// An entry that must keep working while the rounds run.
struct witnesses {
  slow_device dev;
  vhandle device = nullptr;
  vhandle ram = nullptr;

  void open() {
    device = open_path("/stub/race/witness", kCreate);
    ram = open_path(VUFS_RAM_PREFIX "racewitness", kCreate);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(ram, nullptr);
    ASSERT_EQ(vstub_set_devops(device, dev.table()), 0);
    uint32_t len = 1;
    ASSERT_TRUE(vufs_write(ram, "w", &len, nullptr, nullptr));
  }
  bool intact() const {
    vhandle again = open_path("/stub/race/witness", kOpen);
    const bool device_ok = again && read_one(again) == 0 && read_one(device) == 0;
    if (again) vufs_close(again);
    vufs_attr a{};
    return device_ok && vufs_stat(VUFS_RAM_PREFIX "racewitness", &a) && a.size == 1;
  }
  void close() {
    vufs_close(device);
    vufs_close(ram);
    vufs_remove(VUFS_RAM_PREFIX "racewitness");
  }
};

TEST(VufsRaces, OwnerReferenceForOpenFilesHasOneOwner) {
  witnesses w;
  run_on_vthread([&w] { w.open(); });
  for (const kind& k : kKinds) {
    for (const scenario& s : kScenarios) {
      if (s.devices_only && !k.is_device) continue;
      SCOPED_TRACE(std::string(k.name) + ": " + s.name);
      rendezvous meet;
      slow_device dev;
      std::atomic<vhandle> handle{nullptr};
      std::atomic<int> wrong{0}, lost{0}, round_failed{0};
      framework_thread t0([&] {
        for (int i = 0; i < kRounds; ++i) {
          dev.hold.store(false);
          vhandle h = open_path(k.path, kCreate);
          if (!h || (k.is_device && vstub_set_devops(h, dev.table()) != 0)) ++round_failed;
          dev.in_slot.store(false);
          dev.release.store(false);
          dev.hold.store(s.devices_only);
          handle.store(h);
          if (!meet.meet()) return void(++lost);
          if (h && !s.first(k, h, dev)) ++wrong;
          if (!meet.meet()) return void(++lost);
          vhandle again = open_path(k.path, kOpen);
          if (s.gone_after && (again || verr_get() != VERR_NOTFOUND)) ++wrong;
          if (again) vufs_close(again);
          if (!w.intact()) ++wrong;
          if (!s.gone_after) vufs_remove(k.path.c_str());  // a RAM file stays until removed
        }
      });
      framework_thread t1([&] {
        for (int i = 0; i < kRounds; ++i) {
          if (!meet.meet()) return void(++lost);
          vhandle h = handle.load();
          if (h && !s.second(k, h, dev)) ++wrong;
          if (!h) dev.release.store(true);
          if (!meet.meet()) return void(++lost);
        }
      });
      t0.join();
      t1.join();
      EXPECT_EQ(round_failed.load(), 0);
      EXPECT_EQ(wrong.load(), 0);
      EXPECT_EQ(lost.load(), 0);
    }
  }
  run_on_vthread([&w] {
    EXPECT_TRUE(w.intact());
    w.close();
  });
}

// An owner's last release and the last close of its file meet at the
// weak-reference lock: the owner is dying (count 0) but has not yet emptied
// its weak list when the close runs. The owner here is dropped by hand, as a
// type that keeps its objects may do in its remove; the closing file must
// still leave the weak list, or the release walks into freed memory.
TEST(VufsRaces, LastCloseOfADyingOwnerLeavesItsWeakList) {
  constexpr int kMeetings = 40;
  vhandle mount = nullptr;
  run_on_vthread([&] { mount = memtype::mount("/meet/"); });
  ASSERT_NE(mount, nullptr);
  memtype::instance* inst = memtype::of_mount(mount);
  for (int i = 0; i < kMeetings; ++i) {
    vhandle file = nullptr;
    run_on_vthread([&] { file = open_path("/meet/o", kCreate); });
    ASSERT_NE(file, nullptr);
    vhandle owner;
    {
      std::lock_guard g(inst->lock);
      owner = inst->objects.at("o");  // its reference stands for the open files
      inst->objects.erase("o");
    }
    std::unique_lock weak(vobj_weak_lock());
    framework_thread remover([owner] { vobj_release(owner); });
    const bool dying = eventually([owner] { return vobj_header(owner)->count.load() == 0; });
    framework_thread closer([file] { vufs_close(file); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the closer reaches the lock
    weak.unlock();
    ASSERT_TRUE(dying);
  }
  run_on_vthread([&] { vobj_release(mount); });
}

}  // namespace
