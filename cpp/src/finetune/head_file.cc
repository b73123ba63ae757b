// The head checkpoint file: three F32 tensors in safetensors layout,
//   "head.bias"   [N]        the biases
//   "head.info"   [3]        1.0 (format version), task number, N
//   "head.weight" [N, 512]   the weights, output by output
// with the keys in this (alphabetical) order and the data in the same order.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "finetune/head.h"
#include "rt/safetensors_writer.h"
#include "rt/tensor.h"

namespace rt {

namespace {

constexpr float kHeadFormatVersion = 1.0f;

// Rounds a stored integer (halfway cases away from zero).  Values that are
// not finite or lie outside the int range have no integer to round to.
bool stored_int(float v, long* out) {
  if (!std::isfinite(v) || v < -2147483648.0f || v >= 2147483648.0f) return false;
  *out = std::lroundf(v);
  return true;
}

}  // namespace

void FineTuneHead::save(const std::string& path) const {
  validate_shape(*this);
  const int64_t bias_shape[] = {outputs};
  const int64_t info_shape[] = {3};
  const int64_t weight_shape[] = {outputs, kWidth};
  const float info[3] = {kHeadFormatVersion, static_cast<float>(static_cast<int32_t>(task)),
                         static_cast<float>(outputs)};
  const TensorBytes entries[] = {
      {"head.bias", "F32", bias_shape, bias.data(), bias.size() * sizeof(float)},
      {"head.info", "F32", info_shape, info, sizeof info},
      {"head.weight", "F32", weight_shape, weight.data(), weight.size() * sizeof(float)},
  };
  write_safetensors(path, entries);
}

FineTuneHead FineTuneHead::load(const std::string& path) {
  TensorMap tensors = load_safetensors(path);
  const Tensor* found[3];
  const char* const names[3] = {"head.info", "head.weight", "head.bias"};
  for (int i = 0; i < 3; ++i) {
    auto it = tensors.find(names[i]);
    if (it == tensors.end()) {
      throw std::runtime_error(std::string("fine-tune checkpoint missing ") + names[i]);
    }
    if (it->second.dtype != DType::F32) {
      throw std::runtime_error(std::string(names[i]) + " must be F32");
    }
    found[i] = &it->second;
  }
  const Tensor& info = *found[0];
  const Tensor& weight = *found[1];
  const Tensor& bias = *found[2];

  long version = 0, task = 0, n = 0;
  if (info.f32.size() != 3 || !stored_int(info.f32[0], &version) || version != 1) {
    throw std::runtime_error("unsupported fine-tune checkpoint version");
  }
  if (!stored_int(info.f32[1], &task) || task < 0 || task > 3) {
    throw std::runtime_error("bad fine-tune task id");
  }
  // A count that is no integer cannot match any tensor shape.
  bool shapes_ok = stored_int(info.f32[2], &n) && n >= 0 &&
                   weight.shape == std::vector<int64_t>{n, kWidth} &&
                   bias.shape == std::vector<int64_t>{n} &&
                   weight.f32.size() == static_cast<size_t>(n) * kWidth &&
                   bias.f32.size() == static_cast<size_t>(n);
  if (!shapes_ok) throw std::runtime_error("fine-tune checkpoint tensor shape mismatch");

  FineTuneHead head;
  head.task = static_cast<FineTuneTask>(task);
  head.outputs = static_cast<int32_t>(n);
  head.weight = weight.f32;
  head.bias = bias.f32;
  validate_shape(head);
  return head;
}

}  // namespace rt
