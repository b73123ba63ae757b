#include "rt/rowops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rt::detail {

namespace {

// Rows whose sums of squares are accumulated side by side: each row's sum is
// still a plain sum in element order, but eight independent chains keep the
// adder busy where a single chain would wait on its own latency.
constexpr int kInterleave = 8;

}  // namespace

void rms_norm_rows(const float* x, size_t ldx, const float* g, float* y, size_t ldy, int rows,
                   int n) {
  const float inv_n = 1.0f / static_cast<float>(n);
  for (int r0 = 0; r0 < rows; r0 += kInterleave) {
    const int cnt = std::min(kInterleave, rows - r0);
    const float* xr[kInterleave];
    // Missing rows repeat the last one; their sums are computed and dropped.
    for (int r = 0; r < kInterleave; ++r) {
      xr[r] = x + static_cast<size_t>(r0 + std::min(r, cnt - 1)) * ldx;
    }
    float acc[kInterleave] = {};
    for (int i = 0; i < n; ++i) {
      for (int r = 0; r < kInterleave; ++r) acc[r] += xr[r][i] * xr[r][i];
    }
    for (int r = 0; r < cnt; ++r) {
      const float rs = 1.0f / std::sqrt(acc[r] * inv_n + kRmsEps);
      const float* xi = xr[r];
      float* yi = y + static_cast<size_t>(r0 + r) * ldy;
      for (int i = 0; i < n; ++i) yi[i] = (xi[i] * rs) * g[i];
    }
  }
}

float exp_fixed(float x) {
  // Written as comparisons so that a NaN input passes through unchanged, the
  // way the vector max/min instructions with this operand order behave.
  x = -87.0f > x ? -87.0f : x;
  x = 88.0f < x ? 88.0f : x;
  float fx = x * 1.44269504088896341f;
  // Adding and removing 1.5 * 2^23 rounds to the nearest integer (ties to
  // even) in every instruction set without a rounding instruction.
  fx = (fx + 12582912.0f) - 12582912.0f;
  float r = x - fx * 0.693359375f;
  r = r - fx * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = ((p * r) * r + r) + 1.0f;
  const int32_t n = fx == fx ? static_cast<int32_t>(fx) : 0;
  const uint32_t bits = static_cast<uint32_t>(n + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

void silu_mul(float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float t = exp_fixed(-a[i]);
    t = t + 1.0f;
    a[i] = (a[i] / t) * b[i];
  }
}

void gate(const float* o, const float* g, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float t = exp_fixed(-g[i]);
    t = t + 1.0f;
    out[i] = 2.0f * (o[i] / t);
  }
}

}  // namespace rt::detail
