// Fine-tune head: creation from a model's decoders, shape rules, prediction
// and re-parameterisation for standardised features.
#include "finetune/head.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace rt {

namespace {

constexpr size_t kD = kWidth;  // feature width the head reads

}  // namespace

const char* task_name(FineTuneTask task) {
  switch (task) {
    case FineTuneTask::Binary:
      return "binary";
    case FineTuneTask::Regression:
      return "regression";
    case FineTuneTask::Multiclass:
      return "multiclass";
    case FineTuneTask::Ranking:
      return "ranking";
  }
  return "unknown";
}

void validate_shape(const FineTuneHead& head) {
  if (head.outputs < 1) throw std::runtime_error("fine-tune head has no outputs");
  if (head.task == FineTuneTask::Multiclass) {
    if (head.outputs == 1) {
      throw std::runtime_error("multiclass head needs at least two outputs");
    }
  } else if (head.outputs != 1) {
    throw std::runtime_error(std::string(task_name(head.task)) +
                             " head must have exactly one output");
  }
  size_t n = static_cast<size_t>(head.outputs);
  if (head.weight.size() != n * kD || head.bias.size() != n) {
    throw std::runtime_error("fine-tune head tensor shape mismatch");
  }
}

FineTuneHead FineTuneHead::from_model(const Model& model, FineTuneTask task, int32_t n_outputs,
                                      const float* class_embeddings) {
  FineTuneHead head;
  head.task = task;
  if (task != FineTuneTask::Multiclass) {
    const Linear& dec = model.dec_number;
    if (dec.weight == nullptr || dec.bias == nullptr || dec.rows < 1 ||
        dec.cols != static_cast<int32_t>(kD)) {
      throw std::runtime_error("model has no number decoder of width 512");
    }
    head.outputs = 1;
    head.weight.assign(dec.weight, dec.weight + kD);
    head.bias.assign(dec.bias, dec.bias + 1);
    validate_shape(head);
    return head;
  }

  // Counts below two fail here, before anything is allocated.
  head.outputs = n_outputs;
  if (n_outputs < 2) validate_shape(head);
  const size_t n = static_cast<size_t>(n_outputs);
  const Linear& dec = model.dec_text;
  if (class_embeddings != nullptr &&
      (dec.weight == nullptr || dec.bias == nullptr || dec.rows != kTextDim ||
       dec.cols != static_cast<int32_t>(kD))) {
    throw std::runtime_error("model has no text decoder of shape 384 x 512");
  }
  head.weight.assign(n * kD, 0.0f);
  head.bias.assign(n, 0.0f);
  if (class_embeddings != nullptr) {
    // Sums run in double and are rounded once, so the head is as close as
    // float allows to u . (text decoder), whatever the class count.
    std::vector<double> u(kTextDim), row(kD);
    for (size_t k = 0; k < n; ++k) {
      const float* e = class_embeddings + k * kTextDim;
      double s = 0.0;
      for (int j = 0; j < kTextDim; ++j) s += static_cast<double>(e[j]) * e[j];
      double r = 1.0 / std::sqrt(std::max(s, 1e-20));
      double b = 0.0;
      std::fill(row.begin(), row.end(), 0.0);
      for (int j = 0; j < kTextDim; ++j) {
        double uj = r * e[j];
        b += uj * dec.bias[j];
        const float* wj = dec.weight + static_cast<size_t>(j) * kD;
        for (size_t i = 0; i < kD; ++i) row[i] += uj * wj[i];
      }
      head.bias[k] = static_cast<float>(b);
      for (size_t i = 0; i < kD; ++i) head.weight[k * kD + i] = static_cast<float>(row[i]);
    }
  }
  validate_shape(head);
  return head;
}

std::vector<float> FineTuneHead::predict(const float* features, int32_t rows) const {
  validate_shape(*this);
  if (features == nullptr || rows < 0) throw std::runtime_error("invalid prediction features");
  std::vector<float> out(static_cast<size_t>(rows) * static_cast<size_t>(outputs));
  predict_into(features, rows, out.data(), math::best_head_kernel());
  return out;
}

void FineTuneHead::predict_into(const float* features, int32_t rows, float* out) const {
  predict_into(features, rows, out, math::best_head_kernel());
}

void FineTuneHead::predict_into(const float* features, int32_t rows, float* out,
                                const math::HeadKernel& kernel) const {
  using math::kHeadOuts;
  using math::kHeadRows;
  validate_shape(*this);
  if (features == nullptr || rows < 0) throw std::runtime_error("invalid prediction features");
  const size_t n_rows = static_cast<size_t>(rows);
  const size_t n_out = static_cast<size_t>(outputs);
  // Row blocks outside, output blocks inside: the four feature rows are read
  // from memory once and every weight block is reused for four rows.  A short
  // last block repeats its last row; the kernel sums each dot product the
  // same way wherever it sits, so a row's outputs never depend on its block.
  for (size_t r0 = 0; r0 < n_rows; r0 += kHeadRows) {
    const size_t nr = std::min<size_t>(kHeadRows, n_rows - r0);
    const float* x[kHeadRows];
    for (size_t i = 0; i < kHeadRows; ++i) x[i] = features + (r0 + std::min(i, nr - 1)) * kD;
    for (size_t k0 = 0; k0 < n_out; k0 += kHeadOuts) {
      const size_t nk = std::min<size_t>(kHeadOuts, n_out - k0);
      const float* w[kHeadOuts];
      for (size_t k = 0; k < nk; ++k) w[k] = weight.data() + (k0 + k) * kD;
      float acc[kHeadRows][kHeadOuts];
      kernel.fn(x, w, static_cast<int>(nk), acc);
      for (size_t i = 0; i < nr; ++i) {
        float* o = out + (r0 + i) * n_out + k0;
        for (size_t k = 0; k < nk; ++k) o[k] = acc[i][k] + bias[k0 + k];
      }
    }
  }
}

void FineTuneHead::reparameterize_for_standardized_features(const float* mean, const float* std) {
  validate_shape(*this);
  if (mean == nullptr || std == nullptr) {
    throw std::runtime_error("feature mean and std are required");
  }
  for (size_t j = 0; j < kD; ++j) {
    if (!std::isfinite(std[j]) || !(std[j] > 0.0f) || !std::isfinite(mean[j])) {
      throw std::runtime_error("feature statistics must be finite and std > 0");
    }
  }
  // x = z * std + mean, so w . x + b = (w * std) . z + (b + w . mean).
  for (size_t k = 0; k < static_cast<size_t>(outputs); ++k) {
    float* w = weight.data() + k * kD;
    double shift = 0.0;
    for (size_t j = 0; j < kD; ++j) shift += static_cast<double>(mean[j]) * w[j];
    bias[k] = static_cast<float>(bias[k] + shift);
    for (size_t j = 0; j < kD; ++j) w[j] *= std[j];
  }
}

}  // namespace rt
