// Head kernel for AVX2 + FMA: each dot product is eight float lanes summed
// over j with fused multiply-adds, then folded four dot products at a time.
#include <immintrin.h>

#include "common/cpu_features.h"
#include "rt/microkernels.h"
#include "rt/model.h"

VADUZ_KERNEL_FILE_FOR(avx2);

namespace rt::math {

namespace {

// The sums of four vectors at once: pairs of lanes, then pairs of pairs
// within each 128-bit half, then the halves.  Every vector's lanes meet only
// each other, in the same order whichever vectors share the call.
inline __m128 hsum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  __m256 ab = _mm256_add_ps(_mm256_unpacklo_ps(a, b), _mm256_unpackhi_ps(a, b));
  __m256 cd = _mm256_add_ps(_mm256_unpacklo_ps(c, d), _mm256_unpackhi_ps(c, d));
  __m256 u = _mm256_add_ps(_mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm256_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm_add_ps(_mm256_castps256_ps128(u), _mm256_extractf128_ps(u, 1));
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
  static_assert(kHeadRows == 4, "one reduction call per output covers the block");
  for (int o = 0; o < NO; ++o) {
    alignas(16) float sums[4];
    _mm_store_ps(sums, hsum4(acc[0][o], acc[1][o], acc[2][o], acc[3][o]));
    for (int r = 0; r < kHeadRows; ++r) out[r][o] = sums[r];
  }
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
