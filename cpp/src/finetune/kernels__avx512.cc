// Head kernel for AVX-512: each dot product is sixteen float lanes summed over
// j with fused multiply-adds, then folded 16 -> 8 -> 4 -> 2 -> 1.
#include <immintrin.h>

#include "finetune/kernels.h"
#include "rt/model.h"

// GCC 12 reports its own 512 -> 256 bit cast intrinsics as reading an
// uninitialised value once they are inlined; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt::math {

namespace {

inline float hsum(__m512 v) {
  __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v),
                           _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Four rows by NO outputs: up to sixteen accumulators plus the row and weight
// vectors fit in the 32 zmm registers.
template <int NO>
inline void pass(const float* const* x, const float* const* w, float (*out)[kHeadOuts]) {
  __m512 acc[kHeadRows][NO];
  for (int r = 0; r < kHeadRows; ++r)
    for (int o = 0; o < NO; ++o) acc[r][o] = _mm512_setzero_ps();
  for (int j = 0; j < kWidth; j += 16) {
    __m512 xv[kHeadRows];
    for (int r = 0; r < kHeadRows; ++r) xv[r] = _mm512_loadu_ps(x[r] + j);
#pragma GCC unroll 4
    for (int o = 0; o < NO; ++o) {
      __m512 wv = _mm512_loadu_ps(w[o] + j);
      for (int r = 0; r < kHeadRows; ++r) acc[r][o] = _mm512_fmadd_ps(xv[r], wv, acc[r][o]);
    }
  }
  for (int r = 0; r < kHeadRows; ++r)
    for (int o = 0; o < NO; ++o) out[r][o] = hsum(acc[r][o]);
}

template <int NO>
inline void pass_into(const float* const* x, const float* const* w, int k,
                      float (*out)[kHeadOuts]) {
  float part[kHeadRows][kHeadOuts];
  pass<NO>(x, w + k, part);
  for (int r = 0; r < kHeadRows; ++r)
    for (int o = 0; o < NO; ++o) out[r][k + o] = part[r][o];
}

}  // namespace

void head_dot_4x8__avx512(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]) {
  int k = 0;
  for (; k + 4 <= n_out; k += 4) pass_into<4>(x, w, k, out);
  if (k + 2 <= n_out) pass_into<2>(x, w, k, out), k += 2;
  if (k < n_out) pass_into<1>(x, w, k, out);
}

}  // namespace rt::math
