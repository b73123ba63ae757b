// Exported forward entry points: run the forward driver group by group
// straight from the caller's arrays and copy the requested results out.
#include <cstring>
#include <stdexcept>

#include "common/errbuf.h"
#include "rt/batch.h"
#include "rt/forward.h"
#include "rt/prepare.h"
#include "vaduz_u.h"

using vaduz::Fill;
using vaduz::guarded;

namespace {

// The cast to unsigned folds both bounds into one test: -1 wraps to 4294967295 and fails like 3
// does, leaving 0, 1 and 2. Passing says only that the id is in range; blocks_stage still throws
// for a device that is not compiled in.
void check_device(int device) {
  if (static_cast<unsigned>(device) > 2u) throw std::runtime_error("bad device id");
}

// The view of the caller's arrays, after the checks whose order is part of
// each function's contract: the handle, the output, then make_view's own.
template <class... BatchArgs>
rt::BatchView checked_view(const void* model, const void* out, BatchArgs... batch) {
  // Callers evaluate this as an argument of run, so a null handle throws before run can
  // dereference it.
  if (model == nullptr) throw std::runtime_error("model is required");
  if (out == nullptr) throw std::runtime_error("output array is required");
  return rt::make_view(batch...);
}

// Runs the pass group by group straight from the caller's arrays; `sink`
// copies each group's results out before the next group starts, so neither
// the inputs nor the per-cell results are ever held for the whole batch.
void run(void* model, const rt::BatchView& view, int threads, rt::Device device, bool decode_text,
         bool target_features, const rt::detail::GroupSink& sink) {
  rt::ForwardOpts opts;
  opts.device = device;
  opts.threads = threads;
  opts.decode_text = decode_text;
  opts.target_features = target_features;
  // The untyped handle becomes a Model here with no check that it is one, so the caller must pass
  // a pointer to a live rt::Model. It is read as const throughout the pass.
  rt::detail::forward_groups(*static_cast<const rt::Model*>(model), view, opts, sink);
}

}  // namespace

extern "C" {

// CPU-only entry point that can also return text. A null out_text is allowed and switches text
// decoding off for the whole pass, which also lowers the per-cell memory that plan_groups counts
// and so may allow larger groups.
int rt_forward_ex(void* model, int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
                  const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
                  const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
                  const float* datetime_values, const float* boolean_values,
                  const float* text_embeddings, const float* column_name_embeddings, int threads,
                  float* out_values, float* out_text, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    // The shape is tested before checked_view runs, so a bad B or S is reported ahead of a null
    // model or output.
    rt::check_shape(B, S);
    run(model, checked_view(model, out_values, RT_BATCH_ARGS), threads, rt::Device::cpu,
        out_text != nullptr, false, [&](int32_t first, rt::Output& o) {
          // `first` is the group's starting sequence within the whole batch. With B = 8 and three
          // sequences per group the sink runs with 0, 3 and 6, the last group holding two. A throw
          // in a later group comes after the earlier ones were already copied out.
          rt::detail::sum_masked(o, first, out_values, out_text);
        });
    return 0;
  });
}

int rt_forward(void* model, int B, int S, const int64_t* node_ids, const int64_t* parent_ids,
               const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
               const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
               const float* datetime_values, const float* boolean_values,
               const float* text_embeddings, const float* column_name_embeddings, int threads,
               float* out_values, char* err, size_t err_len) {
  // The null passed before err is out_text, so no text is decoded. No guard is needed here because
  // the one in rt_forward_ex covers all the work.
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
    rt::check_shape(B, S);
    // Must precede the cast to rt::Device below, which does no range check itself.
    check_device(device);
    // For a device other than the CPU, the throw comes from blocks_stage once the first group has
    // been prepared, before any sink call, so out_values has not been written by then.
    run(model, checked_view(model, out_values, RT_BATCH_ARGS), threads,
        static_cast<rt::Device>(device), false, false, [&](int32_t first, rt::Output& o) {
          rt::detail::sum_masked(o, first, out_values, nullptr);
        });
    return 0;
  });
}

// Takes the same path as rt_forward_device, but each group goes to scatter_predictions instead of
// sum_masked.
int rt_forward_tokens_device(void* model, int B, int S, const int64_t* node_ids,
                             const int64_t* parent_ids, const int64_t* column_ids,
                             const int64_t* table_ids, const uint8_t* is_padding,
                             const int64_t* sem_types, const uint8_t* is_masked,
                             const float* number_values, const float* datetime_values,
                             const float* boolean_values, const float* text_embeddings,
                             const float* column_name_embeddings, int threads, int device,
                             float* out_tokens, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    rt::check_shape(B, S);
    check_device(device);
    run(model, checked_view(model, out_tokens, RT_BATCH_ARGS), threads,
        static_cast<rt::Device>(device), false, false, [&](int32_t first, rt::Output& o) {
          rt::detail::scatter_predictions(o, first, out_tokens);
        });
    return 0;
  });
}

// Writes one feature vector of rt::kWidth floats per sequence, so out_features must hold B *
// kWidth floats.
int rt_encode_targets_device(void* model, int B, int S, const int64_t* node_ids,
                             const int64_t* parent_ids, const int64_t* column_ids,
                             const int64_t* table_ids, const uint8_t* is_padding,
                             const int64_t* sem_types, const uint8_t* is_masked,
                             const float* number_values, const float* datetime_values,
                             const float* boolean_values, const float* text_embeddings,
                             const float* column_name_embeddings, int threads, int device,
                             float* out_features, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    // Tested ahead of the shape, unlike in the other entry points, so a null pointer wins over a
    // bad B or S. The matching tests in checked_view cannot fire after this.
    if (model == nullptr || out_features == nullptr) {
      throw std::runtime_error("model and output features are required");
    }
    rt::check_shape(B, S);
    check_device(device);
    // Rejected here, before any group is prepared.
    if (device == static_cast<int>(rt::Device::cuda)) {
      throw std::runtime_error("target feature extraction is not implemented on CUDA");
    }
    run(model, checked_view(model, out_features, RT_BATCH_ARGS), threads,
        static_cast<rt::Device>(device), false, true, [&](int32_t first, rt::Output& o) {
          // Sized by the group's own B, since the last group can be shorter. For B = 5 in groups
          // of two, the last call has first = 4 and o.B = 1, and copies kWidth floats to offset 4
          // * kWidth.
          const size_t want = static_cast<size_t>(o.B) * rt::kWidth;
          // The copy below trusts `want`, so a missing or short vector has to stop here or memcpy
          // would read past its end.
          if (o.target_features.size() != want) {
            throw std::runtime_error("backend did not return target features");
          }
          // Widening `first` before the multiplication keeps the offset from overflowing 32 bits
          // on large batches.
          std::memcpy(out_features + static_cast<size_t>(first) * rt::kWidth,
                      o.target_features.data(), want * sizeof(float));
        });
    return 0;
  });
}

}  // extern "C"
