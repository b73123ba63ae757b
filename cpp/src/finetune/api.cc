// Exported C functions of the fine-tuning family.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/errbuf.h"
#include "finetune/head.h"
#include "finetune/trainer.h"
#include "rt/batch.h"
#include "rt/model.h"
#include "vaduz_u.h"

using vaduz::Fill;
using vaduz::guarded;

namespace {

// The cast is unchecked, so head must be a pointer that rt_finetune_head_create or
// rt_finetune_head_load returned.
rt::FineTuneHead* as_head(void* head) { return static_cast<rt::FineTuneHead*>(head); }
rt::Model* as_model(void* model) { return static_cast<rt::Model*>(model); }

// Reports a bad argument by throwing, so it belongs inside a body run by guarded: a C caller
// cannot catch a C++ exception.
void require(bool ok, const char* message) {
  if (!ok) throw std::runtime_error(message);
}

// A null slot means the caller does not want that value. T is deduced from both arguments, so the
// value must have exactly the slot's element type or the call does not compile.
template <class T>
void put(T* slot, T value) {
  if (slot != nullptr) *slot = value;
}

}  // namespace

extern "C" {

void* rt_finetune_head_create(void* model, int32_t task, int32_t n_outputs,
                              const float* class_embeddings, char* err, size_t err_len) {
  return guarded<void*>(err, err_len, nullptr, Fill::kZero, [&]() -> void* {
    require(model != nullptr, "model is required");
    // The unsigned cast folds both bounds into one comparison: -1 becomes 4294967295 and fails
    // just as 4 does, which leaves ids 0 to 3.
    require(static_cast<uint32_t>(task) <= 3, "bad fine-tune task id");
    // The weights are copied or computed into the head, and the caller owns it until
    // rt_finetune_head_free. n_outputs and class_embeddings matter only for a multiclass task,
    // where null embeddings give zero weights and biases.
    return new rt::FineTuneHead(rt::FineTuneHead::from_model(
        *as_model(model), static_cast<rt::FineTuneTask>(task), n_outputs, class_embeddings));
  });
}

void* rt_finetune_head_load(const char* path, char* err, size_t err_len) {
  return guarded<void*>(err, err_len, nullptr, Fill::kZero, [&]() -> void* {
    require(path != nullptr, "checkpoint path is required");
    // load checks the tensors, version and shapes before it fills a head, so a bad file throws and
    // no head is handed out.
    return new rt::FineTuneHead(rt::FineTuneHead::load(path));
  });
}

int rt_finetune_head_save(void* head, const char* path, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(head != nullptr && path != nullptr, "head and path are required");
    as_head(head)->save(path);
    return 0;
  });
}

// Deleting null does nothing; any other head must be passed here once and not used afterwards.
void rt_finetune_head_free(void* head) { delete as_head(head); }

int32_t rt_finetune_head_outputs(void* head) {
  // 0 cannot be mistaken for a usable head's count, because validate_shape refuses fewer than one
  // output.
  return head == nullptr ? 0 : as_head(head)->outputs;
}

int32_t rt_finetune_head_task(void* head) {
  // Null gives -1 because 0 is itself a valid task id.
  return head == nullptr ? -1 : static_cast<int32_t>(as_head(head)->task);
}

int rt_finetune_head_reparameterize_standardized(void* head, const float* mean, const float* std,
                                                 char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(head != nullptr, "fine-tune head is required");
    // The callee checks both arrays in full before it changes a weight, so a failed call leaves
    // the head as it was. A second successful call would rescale again. With w = 2, b = 1, mean =
    // 3 and std = 4 the head becomes w = 8, b = 7: raw 7 and its standardised value 1 both give
    // 15.
    as_head(head)->reparameterize_for_standardized_features(mean, std);
    return 0;
  });
}

int rt_finetune_head_predict(void* head, int32_t rows, const float* features, float* out, char* err,
                             size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    // predict_into checks features and rows but not out, hence the check here. out needs rows *
    // outputs floats, row by row: with 3 rows and 4 outputs it holds 12, and row 2 starts at index
    // 8.
    require(head != nullptr && out != nullptr, "head and output are required");
    // Straight into the caller's array: predict's checks come first, so a
    // failed call writes nothing.
    as_head(head)->predict_into(features, rows, out);
    return 0;
  });
}

int rt_finetune_head_fit_metal(void* head, int32_t rows, const float* features,
                               const float* targets, const int32_t* labels, int32_t extra,
                               int32_t epochs, float learning_rate, float weight_decay,
                               float* loss_before, float* loss_after, double* seconds, char* err,
                               size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(head != nullptr, "fine-tune head is required");
    rt::FineTuneOptions opts;
    opts.epochs = epochs;
    opts.learning_rate = learning_rate;
    opts.weight_decay = weight_decay;
    rt::HeadFitResult r =
        rt::fit_head_metal(*as_head(head), features, targets, rows, labels, extra, opts);
    // The slots are filled only after the fit has returned, so a throw skips all three.
    put(loss_before, r.loss_before);
    put(loss_after, r.loss_after);
    put(seconds, r.seconds);
    return 0;
  });
}

int rt_model_finetune_step_metal(void* model, int32_t B, int32_t S, const int64_t* node_ids,
                                 const int64_t* parent_ids, const int64_t* column_ids,
                                 const int64_t* table_ids, const uint8_t* is_padding,
                                 const int64_t* sem_types, const uint8_t* is_masked,
                                 const float* number_values, const float* datetime_values,
                                 const float* boolean_values, const float* text_embeddings,
                                 const float* column_name_embeddings, float learning_rate,
                                 float weight_decay, float grad_clip, float* loss, float* grad_norm,
                                 int64_t* step, double* seconds, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(model != nullptr, "model is required");
    // RT_BATCH_ARGS takes no arguments, so it must pick up B, S and the array parameters by name;
    // those names have to stay the same in the three functions that use it.
    rt::Batch batch = rt::make_batch(RT_BATCH_ARGS);
    rt::FullFineTuneOptions opts;
    opts.learning_rate = learning_rate;
    opts.weight_decay = weight_decay;
    opts.grad_clip = grad_clip;
    // This entry point always asks for an update; rt_model_finetune_microbatch_metal makes the
    // same call but leaves the choice to its caller.
    opts.apply_update = true;
    rt::FullFineTuneResult r = rt::fit_model_metal_step(*as_model(model), batch, opts);
    put(loss, r.loss);
    put(grad_norm, r.grad_norm);
    put(step, r.step);
    put(seconds, r.seconds);
    return 0;
  });
}

int rt_model_finetune_microbatch_metal(
    void* model, int32_t B, int32_t S, const int64_t* node_ids, const int64_t* parent_ids,
    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
    const float* datetime_values, const float* boolean_values, const float* text_embeddings,
    const float* column_name_embeddings, float learning_rate, float weight_decay, float grad_clip,
    int32_t apply_update, float* loss, float* grad_norm, int64_t* step, int32_t* accumulated,
    int32_t* applied, double* seconds, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(model != nullptr, "model is required");
    rt::Batch batch = rt::make_batch(RT_BATCH_ARGS);
    rt::FullFineTuneOptions opts;
    opts.learning_rate = learning_rate;
    opts.weight_decay = weight_decay;
    opts.grad_clip = grad_clip;
    // Any nonzero value, negative ones included, asks for the update.
    opts.apply_update = apply_update != 0;
    rt::FullFineTuneResult r = rt::fit_model_metal_step(*as_model(model), batch, opts);
    put(loss, r.loss);
    put(grad_norm, r.grad_norm);
    put(step, r.step);
    put(accumulated, r.accumulated);
    // The cast gives put the int32_t that its slot type demands.
    put(applied, static_cast<int32_t>(r.applied));
    put(seconds, r.seconds);
    return 0;
  });
}

int rt_model_finetune_gradient_check_metal(
    void* model, int32_t B, int32_t S, const int64_t* node_ids, const int64_t* parent_ids,
    const int64_t* column_ids, const int64_t* table_ids, const uint8_t* is_padding,
    const int64_t* sem_types, const uint8_t* is_masked, const float* number_values,
    const float* datetime_values, const float* boolean_values, const float* text_embeddings,
    const float* column_name_embeddings, float tolerance, float* max_abs_error,
    float* max_rel_error, int32_t* checked, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(model != nullptr, "model is required");
    rt::Batch batch = rt::make_batch(RT_BATCH_ARGS);
    rt::GradientCheckResult r = rt::check_model_metal_gradients(*as_model(model), batch, tolerance);
    // A result of 0 says that the check returned without throwing; how far the gradients differ is
    // reported through these slots.
    put(max_abs_error, r.max_abs_error);
    put(max_rel_error, r.max_rel_error);
    put(checked, r.checked);
    return 0;
  });
}

int rt_model_finetune_optimizer_save(void* model, const char* path, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(model != nullptr && path != nullptr, "model and optimizer path are required");
    rt::save_model_metal_optimizer(*as_model(model), path);
    return 0;
  });
}

int rt_model_finetune_optimizer_load(void* model, const char* path, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    require(model != nullptr && path != nullptr, "model and optimizer path are required");
    // The state is loaded into the given model, whose optimizer_state member is what
    // rt_model_finetune_reset_optimizer clears.
    rt::load_model_metal_optimizer(*as_model(model), path);
    return 0;
  });
}

void rt_model_finetune_reset_optimizer(void* model) {
  // The callee is noexcept, so this call needs neither guarded nor an error buffer.
  if (model != nullptr) rt::reset_model_metal_optimizer(*as_model(model));
}

int rt_full_finetune_available(void) { return rt::full_finetune_available() ? 1 : 0; }

}  // extern "C"
