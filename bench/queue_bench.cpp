// Throughput of the framework queues between one producer and one consumer
// framework thread, against a std::mutex + std::condition_variable +
// std::deque queue doing the same work on the same kind of threads:
//   vqueue: 16-byte elements through a ring with room for all of them, so
//           that, like the baseline's deque, it never refuses a put.
//   vwaitq: linked nodes, unbounded; the baseline queues the node pointers.
// After the runs the program prints each throughput ratio (target: >= 1).
// One more pair, for information: a ring of 1024 whose producer yields
// while it is full, against the baseline bounded alike.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "core/vqueue.h"
#include "core/vthread.h"
#include "core/vwaitq.h"

namespace {

constexpr int64_t kItems = 1 << 16;  // moved per iteration
constexpr uint32_t kRing = kItems;
constexpr uint32_t kSmallRing = 1024;

struct element {
  uint64_t seq;
  uint64_t pad;
};
static_assert(sizeof(element) == 16);

// Runs producer and consumer on two framework threads until both end.
void run_pair(std::function<void()> producer, std::function<void()> consumer) {
  vhandle c = bench::start_vthread(&consumer);
  vhandle p = bench::start_vthread(&producer);
  vthread_join(p);
  vthread_join(c);
  vobj_release(p);
  vobj_release(c);
}

// The baseline: a queue under one std::mutex, takers waiting on one
// std::condition_variable. put fails when the bound is reached.
template <class T>
class std_queue {
 public:
  explicit std_queue(size_t bound = SIZE_MAX) : bound_(bound) {}
  bool put(const T& v) {
    {
      std::lock_guard g(m_);
      if (q_.size() >= bound_) return false;
      q_.push_back(v);
    }
    cv_.notify_one();
    return true;
  }
  T get() {
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return !q_.empty(); });
    T v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  size_t bound_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

void BM_ring_baseline(benchmark::State& state) {
  bool in_order = true;
  for (auto _ : state) {
    std_queue<element> q;
    run_pair(
        [&] {
          for (int64_t i = 0; i < kItems; ++i) q.put(element{static_cast<uint64_t>(i), 0});
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i)
            if (q.get().seq != static_cast<uint64_t>(i)) in_order = false;
        });
  }
  if (!in_order) state.SkipWithError("elements out of order");
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_vqueue(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) {
    vhandle q = nullptr;
    if (vqueue_create(kRing, sizeof(element), &q) != 0) {
      state.SkipWithError("vqueue_create failed");
      return;
    }
    run_pair(
        [&] {
          for (int64_t i = 0; i < kItems; ++i) {
            const element e{static_cast<uint64_t>(i), 0};
            if (vqueue_put(q, &e) != 0) ok = false;
          }
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i) {
            element e{};
            if (vqueue_get(q, &e, VTIMEOUT_INFINITE) != 0 || e.seq != static_cast<uint64_t>(i)) ok = false;
          }
        });
    vobj_release(q);
  }
  if (!ok) state.SkipWithError("vqueue lost or reordered elements");
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_small_ring_baseline(benchmark::State& state) {
  bool in_order = true;
  for (auto _ : state) {
    std_queue<element> q(kSmallRing);
    run_pair(
        [&] {
          for (int64_t i = 0; i < kItems; ++i)
            while (!q.put(element{static_cast<uint64_t>(i), 0})) std::this_thread::yield();
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i)
            if (q.get().seq != static_cast<uint64_t>(i)) in_order = false;
        });
  }
  if (!in_order) state.SkipWithError("elements out of order");
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_small_vqueue(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) {
    vhandle q = nullptr;
    if (vqueue_create(kSmallRing, sizeof(element), &q) != 0) {
      state.SkipWithError("vqueue_create failed");
      return;
    }
    run_pair(
        [&] {
          for (int64_t i = 0; i < kItems; ++i) {
            const element e{static_cast<uint64_t>(i), 0};
            verr_t rc;
            while ((rc = vqueue_put(q, &e)) == VERR_PENDING) std::this_thread::yield();
            if (rc != 0) ok = false;
          }
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i) {
            element e{};
            if (vqueue_get(q, &e, VTIMEOUT_INFINITE) != 0 || e.seq != static_cast<uint64_t>(i)) ok = false;
          }
        });
    vobj_release(q);
  }
  if (!ok) state.SkipWithError("vqueue lost or reordered elements");
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Queue nodes: any object's member link; the body records the node's number.
struct node_body {
  int64_t seq;
};
void node_destroy(vhandle h) { vobj_free<node_body>(h); }

struct node_set {
  std::vector<vhandle> nodes;
  node_set() {
    nodes.reserve(kItems);
    for (int64_t i = 0; i < kItems; ++i) {
      vhandle h = vobj_make<node_body>(node_destroy);
      vobj_body<node_body>(h)->seq = i;
      nodes.push_back(h);
    }
  }
  ~node_set() {
    for (vhandle h : nodes) vobj_release(h);
  }
};

void BM_node_baseline(benchmark::State& state) {
  node_set set;
  bool in_order = true;
  for (auto _ : state) {
    std_queue<vhandle> q;
    run_pair(
        [&] {
          for (vhandle h : set.nodes) q.put(h);
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i)
            if (vobj_body<node_body>(q.get())->seq != i) in_order = false;
        });
  }
  if (!in_order) state.SkipWithError("nodes out of order");
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_vwaitq(benchmark::State& state) {
  node_set set;
  bool ok = true;
  for (auto _ : state) {
    vhandle q = nullptr;
    if (vwaitq_create(&q) != 0) {
      state.SkipWithError("vwaitq_create failed");
      return;
    }
    run_pair(
        [&] {
          for (vhandle h : set.nodes)
            if (vwaitq_put(q, h, nullptr, false) != 0) ok = false;
        },
        [&] {
          for (int64_t i = 0; i < kItems; ++i) {
            vhandle h = nullptr;
            if (vwaitq_get(q, &h, VTIMEOUT_INFINITE, false, false) != 0 || vobj_body<node_body>(h)->seq != i)
              ok = false;
          }
        });
    vobj_release(q);
  }
  if (!ok) state.SkipWithError("vwaitq lost or reordered nodes");
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The work runs on other threads, so only wall-clock time means anything.
BENCHMARK(BM_ring_baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_vqueue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_node_baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_vwaitq)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_small_ring_baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_small_vqueue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

void print_ratio(const bench::best_time_reporter& r, const char* what, const char* own_name, const char* base_name,
                 bool informational = false) {
  const double own = r.best(own_name);
  const double base = r.best(base_name);
  // Same work per iteration: the throughput ratio is the time ratio inverted.
  bench::print_ratio(std::string(what) + " throughput / std::mutex+condition_variable+deque",
                     own > 0 && base > 0 ? base / own : 0,
                     own > 0 && base > 0 ? bench::format("%.1f vs %.1f Mitems/s", kItems / own / 1e3, kItems / base / 1e3)
                                         : "a side did not run",
                     informational ? bench::target::none : bench::target::at_least, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::best_time_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");  // the console output may end without a line break
  print_ratio(reporter, "vqueue 16-byte 1P/1C", "BM_vqueue", "BM_ring_baseline");
  print_ratio(reporter, "vwaitq node 1P/1C", "BM_vwaitq", "BM_node_baseline");
  print_ratio(reporter, "vqueue 16-byte 1P/1C, ring of 1024, producer yields when full", "BM_small_vqueue",
              "BM_small_ring_baseline", true);
  benchmark::Shutdown();
  return 0;
}
