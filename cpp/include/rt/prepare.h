// Batch preparation: cell ordering, attention segments, work items and the
// input encoding that becomes the hidden state of the transformer blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rt/batch.h"
#include "rt/model.h"

namespace rt::detail {

// Queries attend to keys only inside a segment; a work item holds at most this
// many queries of one segment (the size of the per-thread query buffers).
inline constexpr int kWorkQueries = 64;

// Default number of keys per "col" segment; RT_COL_KEY_CAP overrides it.
inline constexpr int32_t kDefaultColKeyCap = 512;

// All segments of one attention kind in one sequence.  Positions are prepared
// slot positions within the sequence (0..S-1).  Segment j's queries are
// queries[query_offsets[j] .. query_offsets[j+1]), likewise for keys.
struct Groups {
  std::vector<int32_t> queries;
  std::vector<int32_t> query_offsets{0};
  std::vector<int32_t> keys;
  std::vector<int32_t> key_offsets{0};

  int32_t size() const { return static_cast<int32_t>(query_offsets.size()) - 1; }

  // Appends one segment.
  void add(std::span<const int32_t> q, std::span<const int32_t> k) {
    queries.insert(queries.end(), q.begin(), q.end());
    keys.insert(keys.end(), k.begin(), k.end());
    query_offsets.push_back(static_cast<int32_t>(queries.size()));
    key_offsets.push_back(static_cast<int32_t>(keys.size()));
  }
};

// One unit of attention work: queries [first, last) of segment `segment` of
// sequence `sequence`, relative to the segment's first query.
struct Work {
  int32_t sequence = 0;
  int32_t segment = 0;
  int32_t first = 0;
  int32_t last = 0;
  float log_keys = 0.0f;  // ln max(1, bf16_round(key count))
};

struct Prepared {
  int32_t B = 0;
  int32_t S = 0;
  std::vector<uint8_t> is_padding;                     // B*S, prepared order
  std::array<std::vector<Groups>, kAttnKinds> groups;  // [kind][sequence]
  std::array<std::vector<Work>, kAttnKinds> work;      // [kind]
  std::vector<float> hidden;                           // B*S*512, prepared order
};

// RT_COL_KEY_CAP, read once per process (default 512; <= 0 disables capping).
int32_t col_key_cap();

// Parses a RT_COL_KEY_CAP value the way col_key_cap does (null: unset).
int32_t parse_col_key_cap(const char* text);

// The cells of a batch in prepared order: each sequence's cells stably
// sorted by column id, padding last.  Only what segments and encoding read
// by position is gathered here; values and embeddings stay in the caller's
// arrays and are read through source_positions.
struct Ordered {
  int32_t B = 0;
  int32_t S = 0;
  std::vector<int64_t> source_positions;  // B*S: the cell's slot in its sequence
  std::vector<int64_t> node_ids;          // B*S
  std::vector<int64_t> parent_ids;        // B*S*5
  std::vector<int64_t> column_ids;        // B*S
  std::vector<int64_t> table_ids;         // B*S
  std::vector<int64_t> sem_types;         // B*S
  std::vector<uint8_t> is_padding;        // B*S
  std::vector<uint8_t> is_masked;         // B*S

  // The cell's index in the view the order was taken from.
  size_t source(size_t i) const {
    return (i / static_cast<size_t>(S)) * static_cast<size_t>(S) +
           static_cast<size_t>(source_positions[i]);
  }
};

// Orders the cells, builds segments and work, and encodes every cell.  Writes
// B, S, is_masked and source_positions of `out`, sizes its predictions to
// B*S, and with `capture` copies the encodings to input_encodings.  Reads the
// caller's arrays in place.
Prepared prepare(const Model& model, const BatchView& batch, Output& out, bool capture);

// The steps of prepare, exposed so each can be checked on its own.

Ordered reorder(const BatchView& batch);

struct Segments {
  std::array<std::vector<Groups>, kAttnKinds> groups;  // [kind][sequence]
  std::array<std::vector<Work>, kAttnKinds> work;      // [kind]
};

// Segments and work items of cells in prepared order, with an explicit
// column key cap (<= 0: no cap).
Segments build_segments(const Ordered& ordered, int32_t cap);

// prepare with an explicit column key cap instead of RT_COL_KEY_CAP.
Prepared prepare_with_cap(const Model& model, const BatchView& batch, Output& out, bool capture,
                          int32_t cap);

// ---- Results in the caller's terms ---------------------------------------------
//
// A group's output covers the batch's sequences from `first` on, in prepared
// order; these write them where the caller's arrays expect them.

// values[b] = the sum, in prepared order from 0, of the predictions of
// sequence b's masked cells; with `text`, text[b] likewise sums their
// 384-value text predictions (zero without masked cells).
void sum_masked(const Output& group, int32_t first, float* values, float* text);

// tokens[b*S + slot] = the prediction of the cell in that slot: every slot in
// the caller's order, padding included.
void scatter_predictions(const Output& group, int32_t first, float* tokens);

}  // namespace rt::detail
