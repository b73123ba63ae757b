// Row-wise float operations shared by the preparation and the blocks: RMS
// normalisation and the exponential behind softmax, gate and SiLU.
//
// Every function here fixes its order of operations (no fused multiply-add,
// sums in element order), so that every instruction-set variant produces the
// same bits and results do not depend on the machine.
#pragma once

#include <cstddef>

namespace rt::detail {

inline constexpr float kRmsEps = 1e-6f;

// y[r] = RMSNorm(x[r]) * g for `rows` rows of n values (strides in floats):
// r = 1 / sqrt(sum of squares in element order * (1/n) + 1e-6), computed once
// per row; y = (x * r) * g.  x and y may be the same rows.
void rms_norm_rows(const float* x, size_t ldx, const float* g, float* y, size_t ldy, int rows,
                   int n);

// exp(x) to about 2 ulp over [-87, 88]; inputs are clamped to that range
// (NaN stays NaN).  The scalar definition every vector variant reproduces.
float exp_fixed(float x);

// a[i] = (a[i] / (exp(-a[i]) + 1)) * b[i]: SiLU(a) times b.
void silu_mul(float* a, const float* b, size_t n);

// out[i] = 2 * (o[i] / (exp(-g[i]) + 1)): the attention gate.
void gate(const float* o, const float* g, float* out, size_t n);

}  // namespace rt::detail
