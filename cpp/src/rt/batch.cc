#include "rt/batch.h"

#include <limits>
#include <stdexcept>

namespace rt {

namespace {

template <class T>
std::vector<T> copy_of(const T* p, size_t n) {
  return std::vector<T>(p, p + n);
}

}  // namespace

BatchView make_view(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                    const float* datetime_values, const float* boolean_values,
                    const float* text_embeddings, const float* column_name_embeddings) {
  if (B < 1 || S < 1) throw std::runtime_error("B and S must be positive");
  // Slots are counted and indexed with 32-bit integers throughout the pass;
  // below that bound every buffer size (B*S*2048 floats at most) fits in
  // size_t, so no later size computation can wrap.
  const size_t n = static_cast<size_t>(B) * static_cast<size_t>(S);
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("batch is too large");
  }
  if (node_ids == nullptr || parent_ids == nullptr || column_ids == nullptr ||
      table_ids == nullptr || is_padding == nullptr || sem_types == nullptr ||
      is_masked == nullptr || number_values == nullptr || datetime_values == nullptr ||
      boolean_values == nullptr || text_embeddings == nullptr ||
      column_name_embeddings == nullptr) {
    throw std::runtime_error("input arrays are required");
  }
  return BatchView{B,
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
}

BatchView view_of(const Batch& b) {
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

Batch copy_sequences(const BatchView& v, int32_t first, int32_t count) {
  const size_t S = static_cast<size_t>(v.S);
  const size_t off = static_cast<size_t>(first) * S, n = static_cast<size_t>(count) * S;
  Batch b;
  b.B = count;
  b.S = v.S;
  b.node_ids = copy_of(v.node_ids + off, n);
  b.parent_ids = copy_of(v.parent_ids + off * kParentSlots, n * kParentSlots);
  b.column_ids = copy_of(v.column_ids + off, n);
  b.table_ids = copy_of(v.table_ids + off, n);
  b.is_padding = copy_of(v.is_padding + off, n);
  b.sem_types = copy_of(v.sem_types + off, n);
  b.is_masked = copy_of(v.is_masked + off, n);
  b.number_values = copy_of(v.number_values + off, n);
  b.datetime_values = copy_of(v.datetime_values + off, n);
  b.boolean_values = copy_of(v.boolean_values + off, n);
  b.text_embeddings = copy_of(v.text_embeddings + off * kTextDim, n * kTextDim);
  b.column_name_embeddings = copy_of(v.column_name_embeddings + off * kTextDim, n * kTextDim);
  return b;
}

Batch make_batch(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                 const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                 const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                 const float* datetime_values, const float* boolean_values,
                 const float* text_embeddings, const float* column_name_embeddings) {
  const BatchView v = make_view(B, S, node_ids, parent_ids, column_ids, table_ids, is_padding,
                                sem_types, is_masked, number_values, datetime_values,
                                boolean_values, text_embeddings, column_name_embeddings);
  return copy_sequences(v, 0, B);
}

}  // namespace rt
