// Fine-tune heads: a linear layer from the model's 512-wide features to one
// score (binary, regression, ranking) or one logit per class (multiclass).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "finetune/kernels.h"
#include "rt/model.h"

namespace rt {

// The numbers are stored in head files and passed through the C interface.
enum class FineTuneTask : int32_t { Binary = 0, Regression = 1, Multiclass = 2, Ranking = 3 };

// "binary", "regression", "multiclass", "ranking"; "unknown" for other values.
const char* task_name(FineTuneTask task);

struct FineTuneHead {
  FineTuneTask task = FineTuneTask::Binary;
  int32_t outputs = 0;        // 1, or the class count for Multiclass
  std::vector<float> weight;  // outputs x 512, row k = weights of output k
  std::vector<float> bias;    // outputs

  // A head that starts out as the model's own decoder: the number decoder for
  // Binary, Regression and Ranking (n_outputs and class_embeddings ignored);
  // for Multiclass, n_outputs logits that score the decoded text vector
  // against each class's unit-length embedding (n_outputs x 384 values), or
  // all zeros without class embeddings.
  static FineTuneHead from_model(const Model& model, FineTuneTask task, int32_t n_outputs,
                                 const float* class_embeddings);

  // rows x outputs values, row-major: dot(features row, weight row) + bias,
  // with no link function.  Throws "invalid prediction features" for null
  // features or negative rows.
  std::vector<float> predict(const float* features, int32_t rows) const;
  // The same into a caller buffer of rows x outputs values.
  void predict_into(const float* features, int32_t rows, float* out) const;
  // The same with a chosen kernel (predict uses the active instruction set's).
  void predict_into(const float* features, int32_t rows, float* out,
                    const math::HeadKernel& kernel) const;

  // Rewrites the head to read z = (x - mean) / std and give the same outputs.
  // Every statistic is checked first; a failure leaves the head unchanged.
  void reparameterize_for_standardized_features(const float* mean, const float* std);

  // Head checkpoint file: "head.bias", "head.info" (version, task, outputs)
  // and "head.weight" as F32 safetensors.  save replaces the file atomically.
  void save(const std::string& path) const;
  static FineTuneHead load(const std::string& path);
};

// Throws std::runtime_error unless the outputs suit the task and the tensors
// have outputs x 512 and outputs values.
void validate_shape(const FineTuneHead& head);

}  // namespace rt
