// The forward driver: preparation, device check, blocks.
#pragma once

#include "common/export.h"
#include "rt/batch.h"
#include "rt/model.h"

namespace rt {

// Runs a whole forward pass.  Throws std::runtime_error: "B and S must be
// positive", "batch is too large" or "batch arrays do not match B and S" for
// a malformed batch; "rt: backend not compiled in: <device>" after
// preparation for any device but cpu.  With RT_FORWARD_PROFILE set (to
// anything), writes the prepare and blocks times to standard error.
VADUZ_API Output forward(const Model& model, const Batch& batch, const ForwardOpts& opts);

// The same on the cpu with the given threads and capture option, no text
// decoding and no target features.
VADUZ_API Output forward(const Model& model, const Batch& batch, int threads,
                         bool capture_activations);

}  // namespace rt
