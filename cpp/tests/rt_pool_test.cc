#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "rt/cpus.h"
#include "rt/pool.h"

namespace {

// Per-item record of a run: how often each item ran and on which slot.
struct Trace {
  explicit Trace(int n) : hits(n), slot(n) {
    for (auto& h : hits) h = 0;
    for (auto& s : slot) s = -1;
  }
  std::vector<std::atomic<int>> hits;
  std::vector<std::atomic<int>> slot;
};

TEST(PoolTest, EveryItemRunsOnceOnAnAllowedSlot) {
  struct Case {
    int workers, want, n;
  };
  const Case kCases[] = {
      {0, 8, 100},  {1, 2, 1},  {1, 2, 1000},  {3, 4, 7}, {3, 2, 500},
      {3, 100, 64}, {15, 8, 3}, {15, 16, 999}, {4, 0, 5}, {4, 4, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "workers " << c.workers << " want " << c.want << " n " << c.n);
    rt::Pool pool(c.workers);
    EXPECT_EQ(pool.threads(), c.workers + 1);
    Trace t(c.n);
    pool.run(c.want, c.n, [&](int slot, int i) {
      t.hits[i]++;
      t.slot[i] = slot;
    });
    int allowed = std::max(1, std::min({c.want, c.n, c.workers + 1}));
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(t.hits[i].load(), 1) << "item " << i;
      EXPECT_GE(t.slot[i].load(), 0);
      EXPECT_LT(t.slot[i].load(), allowed) << "item " << i;
    }
  }
}

TEST(PoolTest, SerialRunsInOrderOnCaller) {
  // A one-thread machine (no workers) and want <= 1 on a big pool both run the
  // items in order on the calling thread with slot 0.
  for (auto [workers, want] :
       {std::pair{0, 4}, std::pair{3, 1}, std::pair{3, 0}, std::pair{3, -2}}) {
    rt::Pool pool(workers);
    std::vector<int> order;
    bool off_caller = false;
    const auto caller = std::this_thread::get_id();
    pool.run(want, 6, [&](int slot, int i) {
      EXPECT_EQ(slot, 0);
      off_caller |= std::this_thread::get_id() != caller;
      order.push_back(i);
    });
    EXPECT_FALSE(off_caller);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

// Blocks each item until `needed` distinct items are inside fn at once, so a
// run can only finish if that many threads took part.  Times out instead of
// hanging if the pool under-delivers.
class Rendezvous {
 public:
  explicit Rendezvous(int needed) : needed_(needed) {}
  bool arrive() {
    std::unique_lock<std::mutex> lock(m_);
    if (++arrived_ >= needed_) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= needed_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int needed_, arrived_ = 0;
};

TEST(PoolTest, IdleWorkersJoinLaterWiderJobs) {
  rt::Pool pool(15);
  // A narrow job: slots 3 and above must sit it out.
  std::set<int> narrow;
  std::mutex m;
  pool.run(3, 200, [&](int slot, int) {
    std::lock_guard<std::mutex> lock(m);
    narrow.insert(slot);
  });
  EXPECT_LT(*narrow.rbegin(), 3);
  // Then a job that cannot finish unless all sixteen threads take one item each.
  for (int round = 0; round < 3; ++round) {
    Rendezvous all(16);
    std::vector<std::atomic<int>> by_slot(16);
    std::atomic<int> timeouts{0};
    pool.run(16, 16, [&](int slot, int) {
      by_slot[slot]++;
      if (!all.arrive()) timeouts++;
    });
    EXPECT_EQ(timeouts.load(), 0);
    for (int s = 0; s < 16; ++s) EXPECT_EQ(by_slot[s].load(), 1) << "slot " << s;
  }
}

TEST(PoolTest, ConcurrentCallersAreSerialised) {
  // Two host threads drive the same pool at once; each run must see exactly
  // its own items, and the callable may be destroyed as soon as run returns.
  rt::Pool pool(3);
  auto host = [&](int seed, std::atomic<int>* failures) {
    for (int round = 0; round < 300; ++round) {
      const int n = 1 + (seed * 7 + round * 13) % 97;
      std::vector<int> out(n, 0);
      pool.run(4, n, [&](int, int i) { out[i] += i + seed; });
      for (int i = 0; i < n; ++i)
        if (out[i] != i + seed) (*failures)++;
    }
  };
  std::atomic<int> failures{0};
  std::thread a(host, 1, &failures), b(host, 1000, &failures);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// Sized to the CPUs this process may use (under `taskset -c 0`, one: every
// run is serial), or to VADUZ_NUM_THREADS.
TEST(PoolTest, ProcessPoolIsOneInstanceSizedToTheCpusGiven) {
  rt::Pool& p = rt::Pool::get();
  EXPECT_EQ(&p, &rt::Pool::get());
  const char* env = std::getenv("VADUZ_NUM_THREADS");
  EXPECT_EQ(p.threads(), env != nullptr ? rt::default_threads() : rt::detail::usable_cpus());
  std::atomic<int> sum{0};
  p.run(p.threads(), 1000, [&](int, int i) { sum += i; });
  EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

// A call that throws (an allocation failing on any thread) ends the run:
// the caller gets the exception once every thread has left the callable,
// and the pool serves the next run whole.
TEST(PoolTest, AThrowingItemEndsTheRunAndReachesTheCaller) {
  for (int bad_slot : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << "throwing on slot " << bad_slot);
    rt::Pool pool(3);
    const int n = 2000;
    Trace t(n);
    std::atomic<bool> thrown{false};
    auto run = [&] {
      pool.run(4, n, [&](int slot, int i) {
        t.hits[i]++;
        if (slot == bad_slot && !thrown.exchange(true)) throw std::bad_alloc();
        // The other threads hold their first item until the throw (at most
        // a few seconds), so the throwing slot surely gets one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!thrown && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Items after the throw take a little time, so the run's end is not
        // a race against unwinding the exception (slow under sanitizers).
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    };
    EXPECT_THROW(run(), std::bad_alloc);
    int ran = 0;
    for (auto& h : t.hits) {
      EXPECT_LE(h.load(), 1);
      ran += h.load();
    }
    EXPECT_LT(ran, n);
    std::atomic<int> sum{0};
    pool.run(4, 100, [&](int, int i) { sum += i; });
    EXPECT_EQ(sum.load(), 99 * 100 / 2);
  }
}

}  // namespace
