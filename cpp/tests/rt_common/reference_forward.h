// A plain forward pass for checking the runtime: double precision throughout,
// naive loops, computed in the caller's slot order straight from the model's
// definition.  It reads weights from the loaded tensor map (decoding the
// quantized kinds itself) and shares no code with the runtime's pass.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rt/batch.h"
#include "rt/model.h"

namespace vaduz_test {

struct RefResult {
  // Per-slot values in the batch's own slot order (b*S + s).
  std::vector<double> input_encodings;  // B*S*512
  std::vector<double> first_block;      // B*S*512, hidden state after block 0
  std::vector<double> predictions;      // B*S
  std::vector<double> text;             // B*S*384, zero for unmasked slots
  std::vector<double> target_features;  // B*512
};

// `col_key_cap` <= 0 means no cap on the keys of a column.
RefResult reference_forward(const rt::Model& model, const rt::Batch& batch, int32_t col_key_cap);

// One cell of a hand-written test batch.
struct CellSpec {
  int64_t node = 0;
  std::array<int64_t, 5> parents{-1, -1, -1, -1, -1};
  int64_t column = 0;
  int64_t table = 0;
  int64_t sem = 0;  // 0 number, 1 text, 2 datetime, 3 boolean
  bool masked = false;
  bool padding = false;
  float value = 0.0f;  // the number, datetime or boolean value
};

// A batch of the given sequences, each padded with padding slots to the
// longest (or to min_s).  Embeddings are pseudo-random from `seed`; value
// arrays not of a cell's own type hold NaN, which the pass must ignore.
rt::Batch make_test_batch(const std::vector<std::vector<CellSpec>>& seqs, uint64_t seed,
                          int min_s = 1);

}  // namespace vaduz_test
