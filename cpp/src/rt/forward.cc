#include "rt/forward.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rt/blocks.h"
#include "rt/prepare.h"

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
         1e6;
}

// Writes the blocks line when the stage after preparation is left, whether
// it returns or throws.
class BlocksTimer {
 public:
  BlocksTimer(bool on, Clock::time_point t0) : on_(on), t0_(t0) {}
  ~BlocksTimer() {
    if (on_) std::fprintf(stderr, "[rt-forward] blocks  %.1fms\n", ms_since(t0_));
  }
  BlocksTimer(const BlocksTimer&) = delete;
  BlocksTimer& operator=(const BlocksTimer&) = delete;

 private:
  bool on_;
  Clock::time_point t0_;
};

// A batch built by hand (not by make_batch) must still never make the pass
// read outside its vectors.
void check_batch(const Batch& b) {
  if (b.B < 1 || b.S < 1) throw std::runtime_error("B and S must be positive");
  const size_t n = static_cast<size_t>(b.B) * static_cast<size_t>(b.S);
  if (n > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("batch is too large");
  const bool ok = b.node_ids.size() == n && b.parent_ids.size() == n * kParentSlots &&
                  b.column_ids.size() == n && b.table_ids.size() == n && b.is_padding.size() == n &&
                  b.sem_types.size() == n && b.is_masked.size() == n &&
                  b.number_values.size() == n && b.datetime_values.size() == n &&
                  b.boolean_values.size() == n && b.text_embeddings.size() == n * kTextDim &&
                  b.column_name_embeddings.size() == n * kTextDim;
  if (!ok) throw std::runtime_error("batch arrays do not match B and S");
}

}  // namespace

Output forward(const Model& model, const Batch& batch, const ForwardOpts& opts) {
  // Read on every call so a host can switch profiling on between passes.
  const bool profile = std::getenv("RT_FORWARD_PROFILE") != nullptr;
  check_batch(batch);
  Output out;
  Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
  detail::Prepared prepared = detail::prepare(model, batch, out, opts.capture_activations);
  if (profile) {
    std::fprintf(stderr, "[rt-forward] prepare %.1fms\n", ms_since(t0));
    t0 = Clock::now();
  }
  {
    BlocksTimer timer(profile, t0);
    if (opts.device != Device::cpu) {
      throw std::runtime_error(std::string("rt: backend not compiled in: ") +
                               device_name(static_cast<int>(opts.device)));
    }
    detail::run_blocks_cpu(model, prepared, out, opts.threads, opts.capture_activations,
                           opts.decode_text, opts.target_features);
  }
  return out;
}

Output forward(const Model& model, const Batch& batch, int threads, bool capture_activations) {
  ForwardOpts opts;
  opts.device = Device::cpu;
  opts.threads = threads;
  opts.capture_activations = capture_activations;
  return forward(model, batch, opts);
}

}  // namespace rt
