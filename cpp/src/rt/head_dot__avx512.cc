// Head kernel for AVX-512: each dot product is sixteen float lanes summed over
// j with fused multiply-adds, then folded four dot products at a time.
#include <immintrin.h>

#include "common/cpu_features.h"
#include "rt/microkernels.h"
#include "rt/model.h"

VADUZ_KERNEL_FILE_FOR(avx512);

// GCC 12 reports its own 512 -> 256 bit cast intrinsics as reading an
// uninitialised value once they are inlined; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace rt::math {

namespace {

// The sums of four vectors at once: pairs of lanes, then pairs of pairs
// within each 128-bit quarter, then the quarters.  Every vector's lanes meet
// only each other, in the same order whichever vectors share the call.
inline __m128 hsum4(__m512 a, __m512 b, __m512 c, __m512 d) {
  __m512 ab = _mm512_add_ps(_mm512_unpacklo_ps(a, b), _mm512_unpackhi_ps(a, b));
  __m512 cd = _mm512_add_ps(_mm512_unpacklo_ps(c, d), _mm512_unpackhi_ps(c, d));
  __m512 u = _mm512_add_ps(_mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm512_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 2, 3, 2)));
  u = _mm512_add_ps(u, _mm512_shuffle_f32x4(u, u, _MM_SHUFFLE(2, 3, 0, 1)));
  u = _mm512_add_ps(u, _mm512_shuffle_f32x4(u, u, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm512_castps512_ps128(u);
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
  // Reduce four accumulators per call, taken in (output, row) order; a short
  // last group repeats its first accumulator.
  __m512* flat = &acc[0][0];
  constexpr int kAcc = kHeadRows * NO;
  for (int g = 0; g < kAcc; g += 4) {
    alignas(16) float sums[4];
    _mm_store_ps(sums, hsum4(flat[g], flat[g + 1 < kAcc ? g + 1 : g],
                             flat[g + 2 < kAcc ? g + 2 : g], flat[g + 3 < kAcc ? g + 3 : g]));
    for (int i = 0; i < 4 && g + i < kAcc; ++i) out[(g + i) / NO][(g + i) % NO] = sums[i];
  }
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
