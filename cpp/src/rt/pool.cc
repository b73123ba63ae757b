#include "rt/pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "rt/cpus.h"

namespace rt {

namespace {

// About the cost of waking a sleeping thread in a virtual machine.
constexpr auto kSpin = std::chrono::microseconds(100);

}  // namespace

template <class P>
void Pool::spin_until(P pred) const {
  if (!spin_) return;
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pred()) return;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() > deadline) return;
    // Other threads may want this CPU (another process's, or this pool's
    // own when it has more threads than CPUs): a spinner gives way to them
    // rather than delay the work it is waiting for.
    std::this_thread::yield();
  }
}

Pool& Pool::get() {
  // Function-local static: thread-safe creation on first use, destruction
  // (which joins the workers) at process exit.
  static Pool pool(default_threads() - 1);
  return pool;
}

// Spinning only pays while every thread has a CPU of its own: with more
// threads than CPUs a spinning thread takes the CPU from the thread whose
// work it waits for.
Pool::Pool(int workers) : spin_(workers + 1 <= detail::usable_cpus()) {
  workers_.reserve(static_cast<size_t>(std::max(workers, 0)));
  for (int k = 0; k < workers; ++k) {
    try {
      workers_.emplace_back([this, k] { worker_loop(k + 1); });
    } catch (const std::system_error&) {
      // No thread can be started (a memory or process limit): the pool runs
      // with the workers it has; results are the same for any thread count.
      break;
    }
  }
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    published_generation_.store(generation_, std::memory_order_release);
    stop_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Pool::run_impl(int want, int n, Job job) {
  if (n <= 0) return;
  int a = std::min({want, n, threads()});
  if (a <= 1) {
    for (int i = 0; i < n; ++i) job.call(job.obj, 0, i);
    return;
  }
  std::lock_guard<std::mutex> run_lock(run_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    item_count_ = n;
    next_item_.store(0, std::memory_order_relaxed);
    helpers_ = a - 1;
    finished_ = 0;
    published_finished_.store(0, std::memory_order_relaxed);
    ++generation_;
    published_generation_.store(generation_, std::memory_order_release);
  }
  work_ready_.notify_all();
  run_items(job, 0, n);
  const int32_t helpers = a - 1;
  spin_until([&] { return published_finished_.load(std::memory_order_acquire) == helpers; });
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [this] { return finished_ == helpers_; });
  job_ = Job{};
  if (error_) {
    std::exception_ptr e = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pool::run_items(const Job& job, int slot, int n) {
  try {
    for (int i = next_item_.fetch_add(1); i < n; i = next_item_.fetch_add(1))
      job.call(job.obj, slot, i);
  } catch (...) {
    next_item_.store(n);  // no thread starts another item of this run
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
  }
}

void Pool::worker_loop(int slot) {
  uint64_t seen = 0;
  for (;;) {
    Job job;
    int n = 0;
    spin_until([&] { return published_generation_.load(std::memory_order_acquire) != seen; });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (helpers_ < slot) continue;  // this job does not need this worker
      job = job_;
      n = item_count_;
    }
    run_items(job, slot, n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      published_finished_.store(finished_, std::memory_order_release);
    }
    work_done_.notify_one();
  }
}

}  // namespace rt
