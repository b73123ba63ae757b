// Head kernel for AVX2 + FMA: each dot product is eight float lanes summed
// over j with fused multiply-adds, then folded 8 -> 4 -> 2 -> 1.
#include <immintrin.h>

#include "finetune/kernels.h"
#include "rt/model.h"

namespace rt::math {

namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Four rows by NO outputs: 4 * NO accumulators, four row vectors and one
// weight vector stay in the sixteen ymm registers.
template <int NO>
inline void pass(const float* const* x, const float* const* w, float (*out)[kHeadOuts]) {
  __m256 acc[kHeadRows][NO];
  for (int r = 0; r < kHeadRows; ++r)
    for (int o = 0; o < NO; ++o) acc[r][o] = _mm256_setzero_ps();
  for (int j = 0; j < kWidth; j += 8) {
    __m256 xv[kHeadRows];
    for (int r = 0; r < kHeadRows; ++r) xv[r] = _mm256_loadu_ps(x[r] + j);
#pragma GCC unroll 2
    for (int o = 0; o < NO; ++o) {
      __m256 wv = _mm256_loadu_ps(w[o] + j);
      for (int r = 0; r < kHeadRows; ++r) acc[r][o] = _mm256_fmadd_ps(xv[r], wv, acc[r][o]);
    }
  }
  for (int r = 0; r < kHeadRows; ++r)
    for (int o = 0; o < NO; ++o) out[r][o] = hsum(acc[r][o]);
}

}  // namespace

void head_dot_4x8__avx2(const float* const* x, const float* const* w, int n_out,
                        float (*out)[kHeadOuts]) {
  float part[kHeadRows][kHeadOuts];
  int k = 0;
  for (; k + 2 <= n_out; k += 2) {
    pass<2>(x, w + k, part);
    for (int r = 0; r < kHeadRows; ++r) out[r][k] = part[r][0], out[r][k + 1] = part[r][1];
  }
  if (k < n_out) {
    pass<1>(x, w + k, part);
    for (int r = 0; r < kHeadRows; ++r) out[r][k] = part[r][0];
  }
}

}  // namespace rt::math
