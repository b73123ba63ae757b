// Small fixtures shared by the fine-tuning tests: a model that holds only the
// two decoders a head reads, deterministic random vectors, and a plain
// double-precision reference for head predictions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "finetune/head.h"
#include "rt/model.h"

namespace finetune_test {

// Uniform values in [lo, hi) from a fixed seed (splitmix64).
inline std::vector<float> random_floats(size_t n, uint64_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::vector<float> v(n);
  uint64_t s = seed;
  for (float& x : v) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    x = lo + (hi - lo) * static_cast<float>((z >> 40) * (1.0 / 16777216.0));
  }
  return v;
}

inline rt::Tensor f32_tensor(std::vector<int64_t> shape, std::vector<float> values) {
  rt::Tensor t;
  t.shape = std::move(shape);
  t.f32 = std::move(values);
  return t;
}

// A model with only "dec_dict.number.*" and "dec_dict.text.*" and the views
// onto them; enough for everything a head does with a model.
inline std::unique_ptr<rt::Model> decoder_model(uint64_t seed = 7) {
  auto m = std::make_unique<rt::Model>();
  auto& t = m->tensors;
  t["dec_dict.number.weight"] = f32_tensor({1, 512}, random_floats(512, seed));
  t["dec_dict.number.bias"] = f32_tensor({1}, random_floats(1, seed + 1));
  t["dec_dict.text.weight"] = f32_tensor({384, 512}, random_floats(384 * 512, seed + 2));
  t["dec_dict.text.bias"] = f32_tensor({384}, random_floats(384, seed + 3));
  m->dec_number = {t["dec_dict.number.weight"].f32.data(), t["dec_dict.number.bias"].f32.data(), 1,
                   512};
  m->dec_text = {t["dec_dict.text.weight"].f32.data(), t["dec_dict.text.bias"].f32.data(), 384,
                 512};
  return m;
}

// A head of any shape with random parameters.
inline rt::FineTuneHead random_head(rt::FineTuneTask task, int outputs, uint64_t seed) {
  rt::FineTuneHead h;
  h.task = task;
  h.outputs = outputs;
  h.weight = random_floats(static_cast<size_t>(outputs) * 512, seed);
  h.bias = random_floats(static_cast<size_t>(outputs), seed + 1);
  return h;
}

// value = sum_j x[j] * w[k][j] + b[k] in double; `bound` receives
// sum_j |x[j] * w[k][j]| + |b[k]|, the scale of the float rounding error.
inline double reference_output(const rt::FineTuneHead& h, const float* x, int k,
                               double* bound = nullptr) {
  double s = 0.0, a = 0.0;
  for (int j = 0; j < 512; ++j) {
    double p = static_cast<double>(x[j]) * h.weight[static_cast<size_t>(k) * 512 + j];
    s += p;
    a += std::fabs(p);
  }
  if (bound != nullptr) *bound = a + std::fabs(h.bias[k]);
  return s + h.bias[k];
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

inline bool same_head(const rt::FineTuneHead& a, const rt::FineTuneHead& b) {
  return a.task == b.task && a.outputs == b.outputs && same_bits(a.weight, b.weight) &&
         same_bits(a.bias, b.bias);
}

}  // namespace finetune_test
