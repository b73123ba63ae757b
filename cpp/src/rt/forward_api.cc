// Exported forward entry points: run the forward driver group by group
// straight from the caller's arrays and copy the requested results out.
#include <cstring>
#include <stdexcept>

#include "common/errbuf.h"
#include "rt/batch.h"
#include "rt/forward.h"
#include "vaduz_u.h"

using vaduz::Fill;
using vaduz::guarded;

namespace {

struct Inputs {
  const int64_t* node_ids;
  const int64_t* parent_ids;
  const int64_t* column_ids;
  const int64_t* table_ids;
  const uint8_t* is_padding;
  const int64_t* sem_types;
  const uint8_t* is_masked;
  const float* number_values;
  const float* datetime_values;
  const float* boolean_values;
  const float* text_embeddings;
  const float* column_name_embeddings;
};

void check_sizes(int B, int S) {
  if (B < 1 || S < 1) throw std::runtime_error("B and S must be positive");
}

void check_device(int device) {
  if (static_cast<unsigned>(device) > 2u) throw std::runtime_error("bad device id");
}

// Checks the leading arguments the host may get wrong (after the checks whose
// order is part of each function's contract), then runs the pass group by
// group straight from the caller's arrays; `sink` copies each group's
// results out before the next group starts, so neither the inputs nor the
// per-cell results are ever held for the whole batch.
void run(void* model, int B, int S, const Inputs& in, int threads, rt::Device device,
         const void* out, bool decode_text, bool target_features,
         const rt::detail::GroupSink& sink) {
  if (model == nullptr) throw std::runtime_error("model is required");
  if (out == nullptr) throw std::runtime_error("output array is required");
  const rt::BatchView view =
      rt::make_view(B, S, in.node_ids, in.parent_ids, in.column_ids, in.table_ids, in.is_padding,
                    in.sem_types, in.is_masked, in.number_values, in.datetime_values,
                    in.boolean_values, in.text_embeddings, in.column_name_embeddings);
  rt::ForwardOpts opts;
  opts.device = device;
  opts.threads = threads;
  opts.decode_text = decode_text;
  opts.target_features = target_features;
  rt::detail::forward_groups(*static_cast<const rt::Model*>(model), view, opts, sink);
}

// For the group's sequences (from `first` on): out_values[b] = the sum of the
// predictions of sequence b's masked cells, out_text[b] likewise.
void masked_sums(int32_t first, const rt::Output& o, float* out_values, float* out_text) {
  const size_t S = static_cast<size_t>(o.S);
  for (size_t g = 0; g < static_cast<size_t>(o.B); ++g) {
    const size_t b = static_cast<size_t>(first) + g;
    float* t = out_text != nullptr ? out_text + b * rt::kTextDim : nullptr;
    if (t != nullptr) std::memset(t, 0, sizeof(float) * rt::kTextDim);
    float sum = 0.0f;
    for (size_t p = 0; p < S; ++p) {
      const size_t i = g * S + p;
      if (o.is_masked[i] == 0) continue;
      sum += o.predictions[i];
      if (t != nullptr) {
        const float* x = o.text_predictions.data() + i * rt::kTextDim;
        for (int j = 0; j < rt::kTextDim; ++j) t[j] += x[j];
      }
    }
    out_values[b] = sum;
  }
}

}  // namespace

#define RT_FORWARD_INPUTS                                                                         \
  Inputs {                                                                                        \
    node_ids, parent_ids, column_ids, table_ids, is_padding, sem_types, is_masked, number_values, \
        datetime_values, boolean_values, text_embeddings, column_name_embeddings                  \
  }

extern "C" {

int rt_forward_ex(void* model, int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                  const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                  const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                  const float* datetime_values, const float* boolean_values,
                  const float* text_embeddings, const float* column_name_embeddings, int threads,
                  float* out_values, float* out_text, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    check_sizes(B, S);
    run(model, B, S, RT_FORWARD_INPUTS, threads, rt::Device::cpu, out_values, out_text != nullptr,
        false, [&](int32_t first, rt::Output& o) { masked_sums(first, o, out_values, out_text); });
    return 0;
  });
}

int rt_forward(void* model, int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
               const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
               const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
               const float* datetime_values, const float* boolean_values,
               const float* text_embeddings, const float* column_name_embeddings, int threads,
               float* out_values, char* err, size_t err_len) {
  return rt_forward_ex(model, B, S, node_ids, parent_ids, column_ids, table_ids, is_padding,
                       sem_types, is_masked, number_values, datetime_values, boolean_values,
                       text_embeddings, column_name_embeddings, threads, out_values, nullptr, err,
                       err_len);
}

int rt_forward_device(void* model, int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                      const int64_t* column_ids, const int64_t* table_ids,
                      const uint8_t* is_padding, const int64_t* sem_types, const uint8_t* is_masked,
                      const float* number_values, const float* datetime_values,
                      const float* boolean_values, const float* text_embeddings,
                      const float* column_name_embeddings, int threads, int device,
                      float* out_values, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    check_sizes(B, S);
    check_device(device);
    run(model, B, S, RT_FORWARD_INPUTS, threads, static_cast<rt::Device>(device), out_values, false,
        false, [&](int32_t first, rt::Output& o) { masked_sums(first, o, out_values, nullptr); });
    return 0;
  });
}

int rt_forward_tokens_device(void* model, int B, int S, const int64_t* node_ids,
                             const int64_t* parent_ids, const int64_t* column_ids,
                             const int64_t* table_ids, const uint8_t* is_padding,
                             const int64_t* sem_types, const uint8_t* is_masked,
                             const float* number_values, const float* datetime_values,
                             const float* boolean_values, const float* text_embeddings,
                             const float* column_name_embeddings, int threads, int device,
                             float* out_tokens, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    check_sizes(B, S);
    check_device(device);
    const size_t s = static_cast<size_t>(S);
    run(model, B, S, RT_FORWARD_INPUTS, threads, static_cast<rt::Device>(device), out_tokens, false,
        false, [&](int32_t first, rt::Output& o) {
          for (size_t g = 0; g < static_cast<size_t>(o.B); ++g) {
            float* row = out_tokens + (static_cast<size_t>(first) + g) * s;
            for (size_t p = 0; p < s; ++p) {
              const size_t i = g * s + p;
              row[static_cast<size_t>(o.source_positions[i])] = o.predictions[i];
            }
          }
        });
    return 0;
  });
}

int rt_encode_targets_device(void* model, int B, int S, const int64_t* node_ids,
                             const int64_t* parent_ids, const int64_t* column_ids,
                             const int64_t* table_ids, const uint8_t* is_padding,
                             const int64_t* sem_types, const uint8_t* is_masked,
                             const float* number_values, const float* datetime_values,
                             const float* boolean_values, const float* text_embeddings,
                             const float* column_name_embeddings, int threads, int device,
                             float* out_features, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    if (model == nullptr || out_features == nullptr) {
      throw std::runtime_error("model and output features are required");
    }
    check_sizes(B, S);
    check_device(device);
    if (device == static_cast<int>(rt::Device::cuda)) {
      throw std::runtime_error("target feature extraction is not implemented on CUDA");
    }
    run(model, B, S, RT_FORWARD_INPUTS, threads, static_cast<rt::Device>(device), out_features,
        false, true, [&](int32_t first, rt::Output& o) {
          const size_t want = static_cast<size_t>(o.B) * rt::kWidth;
          if (o.target_features.size() != want) {
            throw std::runtime_error("backend did not return target features");
          }
          std::memcpy(out_features + static_cast<size_t>(first) * rt::kWidth,
                      o.target_features.data(), want * sizeof(float));
        });
    return 0;
  });
}

}  // extern "C"
