// The forward driver: preparation, device check, blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rt/batch.h"
#include "rt/model.h"

namespace rt {

// Runs a whole forward pass.  Throws std::runtime_error: view_of's messages
// for a malformed batch; "rt: backend not compiled in: <device>" after
// preparation for any device but cpu.  With RT_FORWARD_PROFILE set (to
// anything), writes the prepare and blocks times to standard error.
//
// A large batch runs in groups of whole sequences so that the pass's
// working memory stays within a fixed budget (detail::working_memory_budget);
// a sequence's results never depend on the other sequences of its batch, so
// the output is bit for bit that of one pass over the whole batch.
Output forward(const Model& model, const Batch& batch, const ForwardOpts& opts);

// The same on the cpu with the given threads and capture option, no text
// decoding and no target features.
Output forward(const Model& model, const Batch& batch, int threads, bool capture_activations);

namespace detail {

// Bytes of working memory a pass may hold beyond the model, its input and
// its results: 512 MiB unless set_working_memory_budget changed it.
size_t working_memory_budget();
// Sets the budget (tests lower it to see grouping on small batches); returns
// the previous one.  Not to be called while a pass runs.
size_t set_working_memory_budget(size_t bytes);

// How a batch of sequences of S slots is cut into groups.
struct GroupPlan {
  int32_t sequences = 1;  // per group (the last may have fewer)
  size_t bytes = 0;       // planned working memory of a full group
  // The part of `bytes` that does not depend on the group: per-thread
  // scratch (for the threads the pass runs on) and the dequantized weights.
  size_t fixed = 0;
};
// The plan for B sequences of S slots under the current budget.  A sequence
// that alone needs more than the budget makes groups of one.
GroupPlan plan_groups(const Model& model, int32_t B, int32_t S, const ForwardOpts& opts);

// Receives each group's output: its sequences are those of the batch from
// `first` on, its per-cell vectors cover them in prepared order.
using GroupSink = std::function<void(int32_t first, Output& group)>;

// The grouped pass over a checked view (view_of, make_view): each group is
// prepared straight from the caller's arrays and run, and its output handed
// to `sink` before the next group starts.  Same failures (after the view's
// checks) and profiling lines as forward().
void forward_groups(const Model& model, const BatchView& view, const ForwardOpts& opts,
                    const GroupSink& sink);

}  // namespace detail
}  // namespace rt
