/*
 * Checks the shape of a batch and hands its arrays on, either as a BatchView of borrowed pointers
 * or as a Batch that owns copies. Every array is laid out by slot, sequence after sequence, with B
 * * S slots in total and a fixed number of entries per slot. Both ways of building a view from
 * outside data pass through check_shape first; sequences_of then narrows an existing view by
 * pointer arithmetic alone.
 */
#include "rt/batch.h"

#include <limits>
#include <stdexcept>

namespace rt {

namespace {

template <class T>
std::vector<T> copy_of(const T* p, size_t n) {
  return std::vector<T>(p, p + n);
}

// Widens before multiplying, since B = S = 100000 gives 10^10, which would overflow 32 bits. A
// negative argument would turn into a huge count, so check_shape tests the signs before calling
// this.
size_t cells(int32_t B, int32_t S) { return static_cast<size_t>(B) * static_cast<size_t>(S); }

}  // namespace

void check_shape(int B, int S) {
  if (B < 1 || S < 1) throw std::runtime_error("B and S must be positive");
  // Slots are counted and indexed with 32-bit integers throughout the pass;
  // below that bound every buffer size (B*S*2048 floats at most) fits in
  // size_t, so no later size computation can wrap.
  if (cells(B, S) > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("batch is too large");
  }
}

// Compares each vector's length with the slot count times its entries per slot; for B = 2 and S =
// 3 that is 6 node ids but 6 * kTextDim text floats. The view borrows the vectors' storage, so b
// must outlive it and its vectors must not be resized meanwhile.
BatchView view_of(const Batch& b) {
  check_shape(b.B, b.S);
  const size_t n = cells(b.B, b.S);
  const bool ok = b.node_ids.size() == n && b.parent_ids.size() == n * kParentSlots &&
                  b.column_ids.size() == n && b.table_ids.size() == n && b.is_padding.size() == n &&
                  b.sem_types.size() == n && b.is_masked.size() == n &&
                  b.number_values.size() == n && b.datetime_values.size() == n &&
                  b.boolean_values.size() == n && b.text_embeddings.size() == n * kTextDim &&
                  b.column_name_embeddings.size() == n * kTextDim;
  if (!ok) throw std::runtime_error("batch arrays do not match B and S");
  return BatchView{b.B,
                   b.S,
                   b.node_ids.data(),
                   b.parent_ids.data(),
                   b.column_ids.data(),
                   b.table_ids.data(),
                   b.is_padding.data(),
                   b.sem_types.data(),
                   b.is_masked.data(),
                   b.number_values.data(),
                   b.datetime_values.data(),
                   b.boolean_values.data(),
                   b.text_embeddings.data(),
                   b.column_name_embeddings.data()};
}

// Raw pointers carry no length, so only the shape and null pointers can be checked here. The
// caller must supply arrays of the full size for B and S and keep them alive as long as the view
// is used.
BatchView make_view(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                    const float* datetime_values, const float* boolean_values,
                    const float* text_embeddings, const float* column_name_embeddings) {
  check_shape(B, S);
  const BatchView v{B,
                    S,
                    node_ids,
                    parent_ids,
                    column_ids,
                    table_ids,
                    is_padding,
                    sem_types,
                    is_masked,
                    number_values,
                    datetime_values,
                    boolean_values,
                    text_embeddings,
                    column_name_embeddings};
  if (!v.node_ids || !v.parent_ids || !v.column_ids || !v.table_ids || !v.is_padding ||
      !v.sem_types || !v.is_masked || !v.number_values || !v.datetime_values ||
      !v.boolean_values || !v.text_embeddings || !v.column_name_embeddings) {
    throw std::runtime_error("input arrays are required");
  }
  return v;
}

// Skips first * S slots in every array, so first = 2 with S = 100 starts at slot 200, and the
// arrays with several entries per slot scale that offset. Nothing is checked or copied: first +
// count must not exceed v.B, and the result lives only as long as the data behind v.
BatchView sequences_of(const BatchView& v, int32_t first, int32_t count) {
  const size_t off = cells(first, v.S);
  return BatchView{count,
                   v.S,
                   v.node_ids + off,
                   v.parent_ids + off * kParentSlots,
                   v.column_ids + off,
                   v.table_ids + off,
                   v.is_padding + off,
                   v.sem_types + off,
                   v.is_masked + off,
                   v.number_values + off,
                   v.datetime_values + off,
                   v.boolean_values + off,
                   v.text_embeddings + off * kTextDim,
                   v.column_name_embeddings + off * kTextDim};
}

Batch make_batch(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                 const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                 const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                 const float* datetime_values, const float* boolean_values,
                 const float* text_embeddings, const float* column_name_embeddings) {
  // Going through make_view rejects a bad shape or a null pointer before any copy is made. Once
  // the copies below are done, the caller's arrays are no longer needed.
  const BatchView v = make_view(B, S, node_ids, parent_ids, column_ids, table_ids, is_padding,
                                sem_types, is_masked, number_values, datetime_values,
                                boolean_values, text_embeddings, column_name_embeddings);
  const size_t n = cells(B, S);
  Batch b;
  b.B = B;
  b.S = S;
  b.node_ids = copy_of(v.node_ids, n);
  b.parent_ids = copy_of(v.parent_ids, n * kParentSlots);
  b.column_ids = copy_of(v.column_ids, n);
  b.table_ids = copy_of(v.table_ids, n);
  b.is_padding = copy_of(v.is_padding, n);
  b.sem_types = copy_of(v.sem_types, n);
  b.is_masked = copy_of(v.is_masked, n);
  b.number_values = copy_of(v.number_values, n);
  b.datetime_values = copy_of(v.datetime_values, n);
  b.boolean_values = copy_of(v.boolean_values, n);
  b.text_embeddings = copy_of(v.text_embeddings, n * kTextDim);
  b.column_name_embeddings = copy_of(v.column_name_embeddings, n * kTextDim);
  return b;
}

}  // namespace rt
