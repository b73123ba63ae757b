// The twelve transformer blocks and the output decoders of a forward pass.
#pragma once

#include "rt/batch.h"
#include "rt/model.h"
#include "rt/prepare.h"

namespace rt::detail {

// Runs every block over prepared.hidden (updated in place), then normalises
// the final state and decodes it into out.predictions and, as asked,
// text_predictions, first_block_states and target_features.  `threads`
// bounds the block-level passes (<= 0: hardware concurrency); the matrix
// products use every pool thread.  Results do not depend on `threads`.
void run_blocks_cpu(const Model& model, Prepared& prepared, Output& out, int threads,
                    bool capture_activations, bool decode_text, bool target_features);

}  // namespace rt::detail
