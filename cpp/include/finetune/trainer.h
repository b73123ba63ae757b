// Training operations behind the exported fine-tuning functions.  This build
// has no training backend: every operation below that trains or touches an
// optimizer file throws a fixed message.  A backend replaces these functions
// and defines what the caller's option values and the result fields mean.
#pragma once

#include <cstdint>
#include <string>

#include "finetune/head.h"
#include "rt/batch.h"
#include "rt/model.h"

namespace rt {

struct FineTuneOptions {
  int32_t epochs = 0;
  float learning_rate = 0.0f;
  float weight_decay = 0.0f;
  float beta1 = 0.9f;  // Adam moment decay rates and epsilon
  float beta2 = 0.999f;
  float eps = 1e-8f;
};

struct FullFineTuneOptions {
  float learning_rate = 0.0f;
  float weight_decay = 0.0f;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;
  float grad_clip = 0.0f;
  bool apply_update = true;  // false: accumulate a micro-batch only
};

struct HeadFitResult {
  float loss_before = 0.0f;
  float loss_after = 0.0f;
  double seconds = 0.0;
};

struct FullFineTuneResult {
  float loss = 0.0f;
  float grad_norm = 0.0f;
  int64_t step = 0;
  int32_t accumulated = 0;  // micro-batches held since the last update
  uint8_t applied = 0;      // the step updated the weights
  double seconds = 0.0;
};

struct GradientCheckResult {
  float max_abs_error = 0.0f;
  float max_rel_error = 0.0f;
  int32_t checked = 0;
};

// Each throws "Metal fine-tuning backend was not compiled" (head fit) or
// "full-model Metal fine-tuning backend was not compiled" (the others).
HeadFitResult fit_head_metal(FineTuneHead& head, const float* features, const float* targets,
                             int32_t rows, const int32_t* labels, int32_t extra,
                             const FineTuneOptions& options);
FullFineTuneResult fit_model_metal_step(Model& model, const Batch& batch,
                                        const FullFineTuneOptions& options);
GradientCheckResult check_model_metal_gradients(Model& model, const Batch& batch, float tolerance);
void save_model_metal_optimizer(const Model& model, const std::string& path);
void load_model_metal_optimizer(Model& model, const std::string& path);

// Drops the model's optimizer state; needs no backend and never fails.
void reset_model_metal_optimizer(Model& model) noexcept;

// Whether full-model fine-tuning can run in this build (it cannot).
bool full_finetune_available();

}  // namespace rt
