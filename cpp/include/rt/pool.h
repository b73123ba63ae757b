// The process-wide team of worker threads every parallel step runs on.
//
// A parallel step is one call of `fn(slot, item)` for each item in [0, n).
// The calling thread works on the items too (slot 0); worker k has slot k + 1.
// Items are handed out one at a time from a single atomic counter, so uneven
// items balance themselves, and a run allocates nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

class Pool {
 public:
  // The one process-wide pool, created by the first call with one worker
  // fewer than default_threads() (rt/cpus.h: the CPUs this process may use,
  // or VADUZ_NUM_THREADS) and joined at process exit.
  static Pool& get();

  // A private pool with exactly `workers` worker threads (tests use it to
  // model machines of other sizes).  Joins its workers when destroyed.
  explicit Pool(int workers);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Workers plus the caller: what a step asks for when it wants every thread.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(slot, i) exactly once for every i in [0, n) using at most
  // `want` threads including the caller, and returns when all calls have
  // returned.  Slots of one run are always < min(want, threads()).  A `want`
  // of 1 or less runs the items in order on the caller with slot 0.
  //
  // Whole runs are serialised: a second host thread calling run() while a run
  // is in progress waits for it.  `fn` must not call run() on the same pool.
  // When a call of `fn` throws (an allocation failing under a memory limit,
  // say), no further items are started, every thread's current call is
  // waited for, and the first exception is rethrown to the caller: no thread
  // is left running on a callable that no longer exists.
  template <class F>
  void run(int want, int n, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_impl(want, n,
             Job{const_cast<void*>(static_cast<const void*>(&fn)),
                 [](void* obj, int slot, int i) { (*static_cast<Fn*>(obj))(slot, i); }});
  }

 private:
  // A non-owning reference to the caller's callable: no allocation per run.
  struct Job {
    void* obj = nullptr;
    void (*call)(void*, int, int) = nullptr;
  };

  void run_impl(int want, int n, Job job);
  void worker_loop(int slot);
  // Runs items from the shared counter until it passes n; an exception
  // stops every thread of the run from starting more and is kept.
  void run_items(const Job& job, int slot, int n);
  // Spins for a short while until pred() holds (the caller then checks
  // again under the mutex, so giving up early is harmless).  A
  // forward pass issues runs back to back, and waking a sleeping thread can
  // take longer than a whole small run, so threads poll briefly before
  // they sleep, yielding the CPU between polls; not at all when the pool has
  // more threads than the process has CPUs.
  template <class P>
  void spin_until(P pred) const;

  bool spin_ = true;  // whether waiting threads spin before they sleep
  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // held for a whole parallel run (host threads)
  std::mutex mutex_;      // guards the job fields below
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  Job job_;
  int32_t item_count_ = 0;
  int32_t helpers_ = 0;
  int32_t finished_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;  // the first exception of the current run
  // Copies of generation_ and finished_, written under the mutex, that the
  // spinning threads read without taking it.
  std::atomic<uint64_t> published_generation_{0};
  std::atomic<int32_t> published_finished_{0};
  // The counter every thread of a job hits: on its own cache line so that
  // handing out items does not bounce the line holding the job fields.
  alignas(64) std::atomic<int32_t> next_item_{0};
  char pad_[64 - sizeof(std::atomic<int32_t>)] = {};
};

}  // namespace rt
