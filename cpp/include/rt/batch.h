// The records that carry cells into a forward pass and results out of it.
//
// Per-cell vectors are laid out sequence by sequence: slot s of sequence b is
// element b*S + s (times the per-cell width for parent ids and embeddings).
#pragma once

#include <cstdint>
#include <vector>

#include "rt/model.h"

namespace rt {

inline constexpr int kParentSlots = 5;  // foreign-key parents per cell

// B independent sequences of S cell slots each.  Every vector has exactly the
// length given in its comment; make_batch is the checked way to build one.
struct Batch {
  int32_t B = 0;
  int32_t S = 0;
  std::vector<int64_t> node_ids;              // B*S, the row a cell belongs to
  std::vector<int64_t> parent_ids;            // B*S*5, negative = empty slot
  std::vector<int64_t> column_ids;            // B*S, cells are ordered by it
  std::vector<int64_t> table_ids;             // B*S
  std::vector<uint8_t> is_padding;            // B*S, non-zero: no cell in the slot
  std::vector<int64_t> sem_types;             // B*S, index into kSem
  std::vector<uint8_t> is_masked;             // B*S, non-zero: value hidden (target)
  std::vector<float> number_values;           // B*S, NaN read as 0
  std::vector<float> datetime_values;         // B*S, NaN read as 0
  std::vector<float> boolean_values;          // B*S, NaN read as 0
  std::vector<float> text_embeddings;         // B*S*384
  std::vector<float> column_name_embeddings;  // B*S*384
};

struct ForwardOpts {
  Device device = Device::cpu;
  int32_t threads = 0;  // bound for block-level passes; <= 0: hardware count
  bool capture_activations = false;
  bool decode_text = false;
  bool target_features = false;
};

// Per-cell vectors are in prepared order (cells of a sequence sorted by
// column); source_positions maps each prepared slot back to its batch slot.
struct Output {
  int32_t B = 0;
  int32_t S = 0;
  std::vector<float> predictions;         // B*S, number decoder, every slot
  std::vector<float> text_predictions;    // B*S*384 with decode_text
  std::vector<uint8_t> is_masked;         // B*S
  std::vector<int64_t> source_positions;  // B*S, slot in 0..S-1
  std::vector<float> input_encodings;     // B*S*512 with capture_activations
  std::vector<float> first_block_states;  // B*S*512 with capture_activations
  std::vector<float> target_features;     // B*512 with target_features
};

// The twelve per-cell arrays of a batch without owning them: a Batch's
// vectors or a host's arrays, laid out as in Batch.
struct BatchView {
  int32_t B = 0;
  int32_t S = 0;
  const int64_t* node_ids = nullptr;
  const int64_t* parent_ids = nullptr;
  const int64_t* column_ids = nullptr;
  const int64_t* table_ids = nullptr;
  const uint8_t* is_padding = nullptr;
  const int64_t* sem_types = nullptr;
  const uint8_t* is_masked = nullptr;
  const float* number_values = nullptr;
  const float* datetime_values = nullptr;
  const float* boolean_values = nullptr;
  const float* text_embeddings = nullptr;
  const float* column_name_embeddings = nullptr;
};

// The one home of the batch shape checks: "B and S must be positive" when
// B < 1 or S < 1, "batch is too large" when B*S exceeds 2^31 - 1 slots.
void check_shape(int B, int S);

// A view of a batch, after check_shape and a check that every vector has its
// documented length ("batch arrays do not match B and S"): a batch built by
// hand must never make the pass read outside its vectors.
BatchView view_of(const Batch& batch);

// A view of caller arrays of the lengths documented on Batch: check_shape,
// then "input arrays are required" for a null array.
BatchView make_view(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                    const float* datetime_values, const float* boolean_values,
                    const float* text_embeddings, const float* column_name_embeddings);

// Sequences [first, first + count) of a view, without copying.
BatchView sequences_of(const BatchView& view, int32_t first, int32_t count);

// The batch arguments of the exported functions, by their parameter names
// and in their order, as make_view and make_batch take them.
#define RT_BATCH_ARGS                                                                          \
  B, S, node_ids, parent_ids, column_ids, table_ids, is_padding, sem_types, is_masked,         \
      number_values, datetime_values, boolean_values, text_embeddings, column_name_embeddings

// A new batch holding a copy of caller arrays: make_view's checks and
// messages, then the copy.
Batch make_batch(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                 const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                 const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                 const float* datetime_values, const float* boolean_values,
                 const float* text_embeddings, const float* column_name_embeddings);

}  // namespace rt
