#include "rt/forward.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "rt/blocks.h"
#include "rt/cpus.h"
#include "rt/prepare.h"
#include "rt/stages.h"

namespace rt {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) /
         1e6;
}

// The two stage times of a pass, summed over its groups, written when the
// pass is left (returning or throwing) once a preparation has finished.
class Profile {
 public:
  // Read on every call so a host can switch profiling on between passes.
  Profile() : on_(std::getenv("RT_FORWARD_PROFILE") != nullptr) {}
  ~Profile() {
    if (!on_ || !prepared_) return;
    std::fprintf(stderr, "[rt-forward] prepare %.1fms\n", prepare_ms_);
    std::fprintf(stderr, "[rt-forward] blocks  %.1fms\n", blocks_ms_);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  Clock::time_point start() const { return on_ ? Clock::now() : Clock::time_point{}; }
  void prepared(Clock::time_point t0) {
    prepared_ = true;
    if (on_) prepare_ms_ += ms_since(t0);
  }
  void blocks(Clock::time_point t0) {
    if (on_) blocks_ms_ += ms_since(t0);
  }

 private:
  bool on_;
  bool prepared_ = false;
  double prepare_ms_ = 0;
  double blocks_ms_ = 0;
};

detail::Prepared prepare_stage(const Model& model, const BatchView& batch, const ForwardOpts& opts,
                               Output& out, Profile& prof) {
  const Clock::time_point t0 = prof.start();
  const detail::StageTimer timer(detail::Stage::prepare);
  detail::Prepared p = detail::prepare(model, batch, out, opts.capture_activations);
  prof.prepared(t0);
  return p;
}

// The stage after preparation: the device check, then the blocks.
void blocks_stage(const Model& model, detail::Prepared& p, const ForwardOpts& opts, Output& out,
                  Profile& prof) {
  struct Timer {
    Profile& prof;
    Clock::time_point t0;
    ~Timer() { prof.blocks(t0); }
  } timer{prof, prof.start()};
  if (opts.device != Device::cpu) {
    throw std::runtime_error(std::string("rt: backend not compiled in: ") +
                             device_name(static_cast<int>(opts.device)));
  }
  detail::run_blocks_cpu(model, p, out, opts.threads, opts.capture_activations, opts.decode_text,
                         opts.target_features);
}

void run_groups(const Model& model, const BatchView& view, const ForwardOpts& opts,
                const detail::GroupPlan& plan, Profile& prof, const detail::GroupSink& sink) {
  for (int32_t first = 0; first < view.B; first += plan.sequences) {
    const int32_t count = std::min(plan.sequences, view.B - first);
    Output group;
    detail::Prepared p = prepare_stage(model, sequences_of(view, first, count), opts, group, prof);
    blocks_stage(model, p, opts, group, prof);
    p = detail::Prepared();
    sink(first, group);
  }
}

template <class T>
void place(const std::vector<T>& from, std::vector<T>& to, size_t offset) {
  std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::atomic<size_t>& budget_slot() {
  static std::atomic<size_t> budget{size_t{512} << 20};
  return budget;
}

bool any_quantized(const Model& m) {
  for (const Block& b : m.blocks) {
    if (b.w1.dtype != DType::F32 || b.w2.dtype != DType::F32 || b.w3.dtype != DType::F32)
      return true;
    for (const Attention& a : b.attns)
      if (a.qkvg.dtype != DType::F32 || a.wo.dtype != DType::F32) return true;
  }
  return false;
}

}  // namespace

namespace detail {

size_t working_memory_budget() { return budget_slot().load(std::memory_order_relaxed); }

size_t set_working_memory_budget(size_t bytes) {
  return budget_slot().exchange(bytes, std::memory_order_relaxed);
}

GroupPlan plan_groups(const Model& model, int32_t B, int32_t S, const ForwardOpts& opts) {
  constexpr size_t F = sizeof(float);
  const size_t s = static_cast<size_t>(S > 0 ? S : 1);
  // Per cell, while the blocks run (preparation needs less): the hidden
  // state, the normalised input, the projections, the attention output, the
  // second feed-forward buffer; for quantized weights the product scratch
  // and the packed input rows of the widest product; the output's per-cell
  // records; the segment lists (at most three queries, six keys from the
  // fixed kinds and S keys from "feat" per cell, with offsets and work).
  size_t cell = F * (kWidth + kWidth + kQkvgRows + kWidth + kFfnHidden);
  if (any_quantized(model)) cell += F * (kWidth + kFfnHidden);
  cell += sizeof(float) + 1 + sizeof(int64_t);
  cell += sizeof(int32_t) * (3 + 6 + s + 6) + 3 * sizeof(Work);
  if (opts.decode_text) cell += F * (kTextDim + kWidth + kTextDim);
  if (opts.capture_activations) cell += 2 * F * kWidth;
  double sequence = static_cast<double>(cell) * static_cast<double>(s);
  if (opts.target_features) sequence += F * kWidth;
  // Per thread of the pass, whatever the group: attention scratch for the
  // largest segment (at most 5S keys) and the dequantized weight tile; per
  // pool thread (the decoders' products use them all) the packing scratch.
  const int pool = default_threads();
  const int threads = opts.threads > 0 ? std::min(opts.threads, pool) : pool;
  const double keys = 5.0 * static_cast<double>(s) + 16;
  const double per_thread =
      F * (kWidth * 2.0 * keys + 64.0 * keys + 2.0 * 64 * kWidth) + F * 128.0 * kFfnHidden;
  double fixed = per_thread * threads + 384.0 * 1024 * pool;
  // A pass over many slots dequantizes up to three weights whole (the
  // feed-forward's, the widest).
  if (any_quantized(model)) fixed += 3.0 * F * kFfnHidden * kWidth;

  // In double: for a sequence of 2^31 slots the byte counts pass 2^64.
  const double budget = static_cast<double>(working_memory_budget());
  const double fit = budget > fixed ? std::floor((budget - fixed) / sequence) : 0.0;
  GroupPlan plan;
  plan.sequences = static_cast<int32_t>(std::clamp(fit, 1.0, static_cast<double>(B > 0 ? B : 1)));
  const double bytes = fixed + sequence * plan.sequences;
  plan.bytes = bytes >= 1.8e19 ? SIZE_MAX : static_cast<size_t>(bytes);
  plan.fixed = fixed >= 1.8e19 ? SIZE_MAX : static_cast<size_t>(fixed);
  return plan;
}

void forward_groups(const Model& model, const BatchView& view, const ForwardOpts& opts,
                    const GroupSink& sink) {
  Profile prof;
  run_groups(model, view, opts, plan_groups(model, view.B, view.S, opts), prof, sink);
}

}  // namespace detail

Output forward(const Model& model, const Batch& batch, const ForwardOpts& opts) {
  const BatchView view = view_of(batch);
  Output out;
  detail::forward_groups(model, view, opts, [&](int32_t first, Output& g) {
    if (g.B == view.B) {  // one group: it is the whole output
      out = std::move(g);
      return;
    }
    const size_t S = static_cast<size_t>(view.S), n = static_cast<size_t>(view.B) * S;
    if (first == 0) {
      out.B = view.B;
      out.S = view.S;
      out.predictions.resize(n);
      out.is_masked.resize(n);
      out.source_positions.resize(n);
      if (opts.decode_text) out.text_predictions.resize(n * kTextDim);
      if (opts.capture_activations) {
        out.input_encodings.resize(n * kWidth);
        out.first_block_states.resize(n * kWidth);
      }
      if (opts.target_features) out.target_features.resize(static_cast<size_t>(view.B) * kWidth);
    }
    const size_t cell0 = static_cast<size_t>(first) * S;
    place(g.predictions, out.predictions, cell0);
    place(g.is_masked, out.is_masked, cell0);
    place(g.source_positions, out.source_positions, cell0);
    if (opts.decode_text) place(g.text_predictions, out.text_predictions, cell0 * kTextDim);
    if (opts.capture_activations) {
      place(g.input_encodings, out.input_encodings, cell0 * kWidth);
      place(g.first_block_states, out.first_block_states, cell0 * kWidth);
    }
    if (opts.target_features)
      place(g.target_features, out.target_features, static_cast<size_t>(first) * kWidth);
  });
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
