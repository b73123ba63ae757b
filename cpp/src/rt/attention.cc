// The portable attention micro-kernels: they define the bits every vector
// variant reproduces (see rt/attention.h).  The registry picks between them.
#include "rt/attention.h"

#include <cmath>

#include "rt/microkernels.h"
#include "rt/model.h"
#include "rt/registry.h"
#include "rt/rowops.h"

namespace rt::detail {

// Writes the dot product of query v and key u to s[v * ldk + u]. Keys are stored transposed, one
// row per dimension, so the inner loop runs along keys. Each score starts at zero and gains one
// fused term per dimension in ascending order; that order fixes its rounding.
void attn_scores_1x1__scalar(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                             float* s) {
  for (int v = 0; v < m; ++v) {
    const float* qv = q + static_cast<size_t>(v) * ldq;
    float* sv = s + static_cast<size_t>(v) * ldk;
    for (size_t u = 0; u < ldk; ++u) sv[u] = 0.0f;
    for (int d = 0; d < kHeadDim; ++d) {
      const float a = qv[d];
      const float* kd = kt + static_cast<size_t>(d) * ldk;
      for (size_t u = 0; u < ldk; ++u) sv[u] = std::fma(a, kd[u], sv[u]);
    }
  }
}

void softmax_rows__scalar(float* s, size_t ldk, int m, int n, float* sums) {
  for (int v = 0; v < m; ++v) {
    float* row = s + static_cast<size_t>(v) * ldk;
    float mx = row[0];
    // Needs n >= 1, since row[0] is read unconditionally. Subtracting the maximum makes the
    // largest exponent 0, so large scores do not overflow.
    for (int u = 1; u < n; ++u) mx = row[u] > mx ? row[u] : mx;
    for (int u = 0; u < n; ++u) row[u] = exp_fixed(row[u] - mx);
    for (size_t u = static_cast<size_t>(n); u < ldk; ++u) row[u] = 0.0f;
    float lanes[kKeyLanes] = {};
    // Column u is added to lane u % kKeyLanes, then the upper half is folded onto the lower until
    // one lane is left. Float addition is not associative, so variants must keep this grouping.
    for (size_t u = 0; u < ldk; ++u) lanes[u % kKeyLanes] += row[u];
    for (int w = kKeyLanes / 2; w >= 1; w /= 2) {
      for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
    }
    // The row itself stays unnormalised; the attend kernel applies this sum.
    sums[v] = lanes[0];
  }
}

void attend_1x64__scalar(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                         const float* sums, float* out, size_t ldo) {
  for (int v = 0; v < m; ++v) {
    const float* sv = s + static_cast<size_t>(v) * ldk;
    float acc[kHeadDim] = {};
    for (int u = 0; u < n; ++u) {
      const float w = sv[u];
      const float* vu = val + static_cast<size_t>(u) * ldv;
      for (int d = 0; d < kHeadDim; ++d) acc[d] = std::fma(w, vu[d], acc[d]);
    }
    // Multiplying by the reciprocal can round differently from dividing, so every variant has to
    // do it this way.
    const float r = 1.0f / sums[v];
    float* o = out + static_cast<size_t>(v) * ldo;
    for (int d = 0; d < kHeadDim; ++d) o[d] = acc[d] * r;
  }
}

// Gathers the chosen projection rows as columns: with rows = {5, 2}, row 5 becomes column 0 and
// row 2 column 1.
void transpose_keys_1x1__scalar(const float* proj, size_t ldp, const int32_t* rows, int n,
                                size_t ldk, float* kt) {
  for (int u = 0; u < n; ++u) {
    const float* src = proj + static_cast<size_t>(rows[u]) * ldp;
    for (size_t c = 0; c < kWidth; ++c) kt[c * ldk + static_cast<size_t>(u)] = src[c];
  }
  // The score kernels read all ldk columns, so the padding beyond n must hold defined values.
  for (size_t c = 0; c < kWidth; ++c)
    for (size_t u = static_cast<size_t>(n); u < ldk; ++u) kt[c * ldk + u] = 0.0f;
}

void rms_norm_heads_8x64__scalar(const float* const* src, float* const* dst, int count,
                                 const float* g) {
  for (int i = 0; i < count; ++i)
    rms_norm_rows(src[i], kHeadDim, g, dst[i], kHeadDim, kHeads, kHeadDim);
}

const AttnKernels& attn_kernels_scalar() { return math::kernel_table(math::Isa::scalar).attn; }

const AttnKernels& attn_kernels_for(math::Isa isa) { return math::kernel_table(isa).attn; }

const AttnKernels& attn_kernels() { return math::active_table().attn; }

}  // namespace rt::detail
