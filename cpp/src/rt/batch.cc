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

Batch make_batch(int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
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
  Batch b;
  b.B = B;
  b.S = S;
  b.node_ids = copy_of(node_ids, n);
  b.parent_ids = copy_of(parent_ids, n * kParentSlots);
  b.column_ids = copy_of(column_ids, n);
  b.table_ids = copy_of(table_ids, n);
  b.is_padding = copy_of(is_padding, n);
  b.sem_types = copy_of(sem_types, n);
  b.is_masked = copy_of(is_masked, n);
  b.number_values = copy_of(number_values, n);
  b.datetime_values = copy_of(datetime_values, n);
  b.boolean_values = copy_of(boolean_values, n);
  b.text_embeddings = copy_of(text_embeddings, n * kTextDim);
  b.column_name_embeddings = copy_of(column_name_embeddings, n * kTextDim);
  return b;
}

}  // namespace rt
