// AVX-512 attention kernels; bit-identical to the scalar ones (rt/attention.h).
// Contraction is off so that only the explicit fused multiply-adds fuse.  With
// that pragma applied to the intrinsic headers, GCC 12 reports the headers'
// own "undefined" placeholder vectors as uninitialised; those reports are
// false and silenced here.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>

#include "common/cpu_features.h"
#include "rt/attention.h"
#include "rt/microkernels.h"
#include "rt/model.h"
#include "rt/rowops.h"
#include "rt/simd_avx512.h"

// Sixteen-lane kernels for one attention pass and the row-wise steps around it. Data flows through
// the caller's buffers: the key transpose gives each key column its own row, the score kernel
// multiplies queries into that layout, the softmax turns the scores into undivided weights plus a
// sum per row, and the attend kernel consumes both, so these four run in that order. Softmax, SiLU
// and gate share exp16, and both RMS normalisers only build pointer tables for rms_norm16. No
// state survives a call.
VADUZ_KERNEL_FILE_FOR(avx512);

namespace rt::detail {

namespace {

// exp_fixed, sixteen lanes at a time, operation for operation.
inline __m512 exp16(__m512 x) {
  // The constant must come first: max and min return their second operand when either one is NaN,
  // so a NaN in x survives both clamps.
  x = _mm512_max_ps(_mm512_set1_ps(-87.0f), x);
  x = _mm512_min_ps(_mm512_set1_ps(88.0f), x);
  __m512 fx = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  // Floats near 1.5 * 2^23 are 1 apart, so adding and subtracting it rounds fx to the nearest
  // integer. For x = 1, fx goes from about 1.4427 to 1.
  fx = _mm512_sub_ps(_mm512_add_ps(fx, _mm512_set1_ps(12582912.0f)), _mm512_set1_ps(12582912.0f));
  // ln 2 is subtracted in two parts, a short one whose product with fx is exact and then a small
  // correction, so r keeps its low bits. For x = 1, r is near 0.30685.
  __m512 r = _mm512_sub_ps(x, _mm512_mul_ps(fx, _mm512_set1_ps(0.693359375f)));
  r = _mm512_sub_ps(r, _mm512_mul_ps(fx, _mm512_set1_ps(-2.12194440e-4f)));
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(5.0000001201e-1f));
  __m512 y = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(p, r), r), r);
  y = _mm512_add_ps(y, _mm512_set1_ps(1.0f));
  // NaN lanes convert to INT_MIN, whose scale is 1.0: the NaN passes as is.
  const __m512i n = _mm512_cvttps_epi32(fx);
  // Builds 2^n by placing n + 127 in the exponent field. The clamps hold n within -126 to 127 for
  // ordinary lanes, so the scale is a normal, finite float; for x = 1 the result is about 1.35914
  // * 2.
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(n, _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(y, _mm512_castsi512_ps(bits));
}

inline __m512 neg16(__m512 x) {
  return _mm512_castsi512_ps(
      _mm512_xor_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
}

}  // namespace

// Each score s[v][u] is one chain of kHeadDim fused multiply-adds from zero in rising d, whichever
// of the three loops computes it, so the tiling does not affect the bits. ldk must be a multiple
// of 16, because stores are full vectors; columns past the real keys are computed as well.
void attn_scores_4x32__avx512(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                              float* s) {
  int v = 0;
  for (; v + 4 <= m; v += 4) {
    const float* q0 = q + static_cast<size_t>(v) * ldq;
    const float* q1 = q0 + ldq;
    const float* q2 = q1 + ldq;
    const float* q3 = q2 + ldq;
    float* s0 = s + static_cast<size_t>(v) * ldk;
    size_t u = 0;
    for (; u + 32 <= ldk; u += 32) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      __m512 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      const float* kd = kt + u;
      for (int d = 0; d < kHeadDim; ++d, kd += ldk) {
        const __m512 k0 = _mm512_loadu_ps(kd);
        const __m512 k1 = _mm512_loadu_ps(kd + 16);
        __m512 x = _mm512_set1_ps(q0[d]);
        a0 = _mm512_fmadd_ps(x, k0, a0);
        b0 = _mm512_fmadd_ps(x, k1, b0);
        x = _mm512_set1_ps(q1[d]);
        a1 = _mm512_fmadd_ps(x, k0, a1);
        b1 = _mm512_fmadd_ps(x, k1, b1);
        x = _mm512_set1_ps(q2[d]);
        a2 = _mm512_fmadd_ps(x, k0, a2);
        b2 = _mm512_fmadd_ps(x, k1, b2);
        x = _mm512_set1_ps(q3[d]);
        a3 = _mm512_fmadd_ps(x, k0, a3);
        b3 = _mm512_fmadd_ps(x, k1, b3);
      }
      _mm512_storeu_ps(s0 + u, a0);
      _mm512_storeu_ps(s0 + u + 16, b0);
      _mm512_storeu_ps(s0 + ldk + u, a1);
      _mm512_storeu_ps(s0 + ldk + u + 16, b1);
      _mm512_storeu_ps(s0 + 2 * ldk + u, a2);
      _mm512_storeu_ps(s0 + 2 * ldk + u + 16, b2);
      _mm512_storeu_ps(s0 + 3 * ldk + u, a3);
      _mm512_storeu_ps(s0 + 3 * ldk + u + 16, b3);
    }
    // Runs at most once, when ldk is an odd multiple of 16: ldk = 48 takes one 32-wide pass and
    // then this one.
    for (; u < ldk; u += 16) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      const float* kd = kt + u;
      for (int d = 0; d < kHeadDim; ++d, kd += ldk) {
        const __m512 k0 = _mm512_loadu_ps(kd);
        a0 = _mm512_fmadd_ps(_mm512_set1_ps(q0[d]), k0, a0);
        a1 = _mm512_fmadd_ps(_mm512_set1_ps(q1[d]), k0, a1);
        a2 = _mm512_fmadd_ps(_mm512_set1_ps(q2[d]), k0, a2);
        a3 = _mm512_fmadd_ps(_mm512_set1_ps(q3[d]), k0, a3);
      }
      _mm512_storeu_ps(s0 + u, a0);
      _mm512_storeu_ps(s0 + ldk + u, a1);
      _mm512_storeu_ps(s0 + 2 * ldk + u, a2);
      _mm512_storeu_ps(s0 + 3 * ldk + u, a3);
    }
  }
  for (; v < m; ++v) {
    const float* qv = q + static_cast<size_t>(v) * ldq;
    float* sv = s + static_cast<size_t>(v) * ldk;
    for (size_t u = 0; u < ldk; u += 16) {
      __m512 a = _mm512_setzero_ps();
      const float* kd = kt + u;
      for (int d = 0; d < kHeadDim; ++d, kd += ldk) {
        a = _mm512_fmadd_ps(_mm512_set1_ps(qv[d]), _mm512_loadu_ps(kd), a);
      }
      _mm512_storeu_ps(sv + u, a);
    }
  }
}

// Leaves exp(score - row maximum) in each row and the row total in sums; the division is left to
// attend_4x64. With n >= 1 and finite scores the largest key contributes exactly 1, so the total
// is at least 1 and no exponential overflows.
void softmax_rows__avx512(float* s, size_t ldk, int m, int n, float* sums) {
  const __m512 ninf = _mm512_set1_ps(-__builtin_inff());
  for (int v = 0; v < m; ++v) {
    float* row = s + static_cast<size_t>(v) * ldk;
    __m512 mx = ninf;
    for (int u = 0; u < n; u += 16) {
      const int left = n - u;
      const __mmask16 k = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
      // Lanes outside the mask load as -infinity, so padding cannot win. A NaN score sits in the
      // first operand, so max keeps mx; the NaN still reaches the sum through the exponential
      // below.
      mx = _mm512_max_ps(_mm512_mask_loadu_ps(ninf, k, row + u), mx);
    }
    const __m512 vmax = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 acc = _mm512_setzero_ps();
    for (size_t u = 0; u < ldk; u += 16) {
      // Signed, because u runs on to ldk and can pass n, where an unsigned difference would wrap
      // to a huge count.
      const long left = static_cast<long>(n) - static_cast<long>(u);
      const __mmask16 k = left >= 16  ? 0xFFFF
                          : left <= 0 ? 0
                                      : static_cast<__mmask16>((1u << left) - 1);
      const __m512 e = _mm512_maskz_mov_ps(k, exp16(_mm512_sub_ps(_mm512_loadu_ps(row + u), vmax)));
      _mm512_storeu_ps(row + u, e);
      acc = _mm512_add_ps(acc, e);
    }
    // Folds 16 lanes to 8, 4, 2 and 1. Float addition is not associative, so this pairing is part
    // of the exact result.
    __m256 h8 = _mm256_add_ps(_mm512_castps512_ps256(acc), _mm512_extractf32x8_ps(acc, 1));
    __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
    __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    __m128 h1 = _mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1));
    sums[v] = _mm_cvtss_f32(h1);
  }
}

// Sums the n value rows weighted by s, then multiplies by 1 / sums[v], which completes the
// softmax. It therefore needs s and sums from a softmax_rows call with the same m, n and ldk.
void attend_4x64__avx512(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                         const float* sums, float* out, size_t ldo) {
  int v = 0;
  for (; v + 4 <= m; v += 4) {
    __m512 acc[4][4];
    for (auto& a : acc)
      for (auto& x : a) x = _mm512_setzero_ps();
    const float* s0 = s + static_cast<size_t>(v) * ldk;
    for (int u = 0; u < n; ++u) {
      const float* vu = val + static_cast<size_t>(u) * ldv;
      const __m512 x0 = _mm512_loadu_ps(vu), x1 = _mm512_loadu_ps(vu + 16);
      const __m512 x2 = _mm512_loadu_ps(vu + 32), x3 = _mm512_loadu_ps(vu + 48);
      for (int i = 0; i < 4; ++i) {
        const __m512 w = _mm512_set1_ps(s0[static_cast<size_t>(i) * ldk + u]);
        acc[i][0] = _mm512_fmadd_ps(w, x0, acc[i][0]);
        acc[i][1] = _mm512_fmadd_ps(w, x1, acc[i][1]);
        acc[i][2] = _mm512_fmadd_ps(w, x2, acc[i][2]);
        acc[i][3] = _mm512_fmadd_ps(w, x3, acc[i][3]);
      }
    }
    for (int i = 0; i < 4; ++i) {
      const __m512 r = _mm512_set1_ps(1.0f / sums[v + i]);
      float* o = out + static_cast<size_t>(v + i) * ldo;
      for (int c = 0; c < 4; ++c) _mm512_storeu_ps(o + 16 * c, _mm512_mul_ps(acc[i][c], r));
    }
  }
  for (; v < m; ++v) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const float* sv = s + static_cast<size_t>(v) * ldk;
    for (int u = 0; u < n; ++u) {
      const float* vu = val + static_cast<size_t>(u) * ldv;
      const __m512 w = _mm512_set1_ps(sv[u]);
      a0 = _mm512_fmadd_ps(w, _mm512_loadu_ps(vu), a0);
      a1 = _mm512_fmadd_ps(w, _mm512_loadu_ps(vu + 16), a1);
      a2 = _mm512_fmadd_ps(w, _mm512_loadu_ps(vu + 32), a2);
      a3 = _mm512_fmadd_ps(w, _mm512_loadu_ps(vu + 48), a3);
    }
    const __m512 r = _mm512_set1_ps(1.0f / sums[v]);
    float* o = out + static_cast<size_t>(v) * ldo;
    _mm512_storeu_ps(o, _mm512_mul_ps(a0, r));
    _mm512_storeu_ps(o + 16, _mm512_mul_ps(a1, r));
    _mm512_storeu_ps(o + 32, _mm512_mul_ps(a2, r));
    _mm512_storeu_ps(o + 48, _mm512_mul_ps(a3, r));
  }
}

// Computes a / (1 + exp(-a)) * b into a. For a very negative a, the clamp at 88 inside exp16 keeps
// the divisor finite.
void silu_mul_16__avx512(float* a, const float* b, size_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    const __m512 t = _mm512_add_ps(exp16(neg16(x)), one);
    _mm512_storeu_ps(a + i, _mm512_mul_ps(_mm512_div_ps(x, t), _mm512_loadu_ps(b + i)));
  }
  if (i < n) silu_mul(a + i, b + i, n - i);
}

// Computes 2 * o / (1 + exp(-g)). With g = 0 the divisor is 2, so o passes through unchanged.
void gate_16__avx512(const float* o, const float* g, float* out, size_t n) {
  const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 t = _mm512_add_ps(exp16(neg16(_mm512_loadu_ps(g + i))), one);
    _mm512_storeu_ps(out + i, _mm512_mul_ps(two, _mm512_div_ps(_mm512_loadu_ps(o + i), t)));
  }
  if (i < n) gate(o + i, g + i, out + i, n - i);
}

// Sixteen keys at a time: 16 x 16 blocks of their columns are transposed in
// registers and stored as whole vectors of kt.
void transpose_keys_16x16__avx512(const float* proj, size_t ldp, const int32_t* rows, int n,
                                  size_t ldk, float* kt) {
  // Column c of key u lands at kt[c * ldk + u]: column 3 of key 17 is at 3 * ldk + 17.
  for (size_t u0 = 0; u0 < ldk; u0 += 16) {
    const float* src[16];
    for (int t = 0; t < 16; ++t) {
      const size_t u = u0 + static_cast<size_t>(t);
      // Null marks a lane past the last key. It becomes zeros below, so rows is not read beyond n
      // and kt keeps nothing from an earlier, longer segment.
      src[t] = u < static_cast<size_t>(n) ? proj + static_cast<size_t>(rows[u]) * ldp : nullptr;
    }
    for (size_t c0 = 0; c0 < kWidth; c0 += 16) {
      __m512 v[16];
      for (int t = 0; t < 16; ++t)
        v[t] = src[t] != nullptr ? _mm512_loadu_ps(src[t] + c0) : _mm512_setzero_ps();
      simd512::transpose16(v);
      for (int t = 0; t < 16; ++t) _mm512_storeu_ps(kt + (c0 + t) * ldk + u0, v[t]);
    }
  }
}

// RMS normalisation of up to sixteen rows of n values side by side, one per
// lane: 16 x 16 blocks are transposed in registers so that each lane keeps
// its own row's sum of squares in element order, as the scalar code does.
// Rows past `cnt` repeat the last one; their sums are computed and dropped.
namespace {

// The first pass finishes all the sums before the second one stores anything, and each block is
// loaded before it is written, so yr may equal xr, as in-place key normalisation needs. All
// sixteen xr pointers must be readable, but only the first cnt rows of yr are written.
void rms_norm16(const float* const (&xr)[16], float* const (&yr)[16], int cnt, const float* g,
                int n) {
  __m512 acc = _mm512_setzero_ps();
  for (int c = 0; c < n; c += 16) {
    const int w = std::min(16, n - c);
    const __mmask16 live = static_cast<__mmask16>((1u << w) - 1);
    __m512 v[16];
    for (int r = 0; r < 16; ++r) v[r] = _mm512_maskz_loadu_ps(live, xr[r] + c);
    simd512::transpose16(v);
    // After the transpose v[t] holds element c + t of all sixteen rows, so each step advances
    // every row's sum by one element.
    for (int t = 0; t < w; ++t) acc = _mm512_add_ps(acc, _mm512_mul_ps(v[t], v[t]));
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  const __m512 mean =
      _mm512_add_ps(_mm512_mul_ps(acc, _mm512_set1_ps(inv_n)), _mm512_set1_ps(kRmsEps));
  alignas(64) float rs[16];
  _mm512_store_ps(rs, _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_sqrt_ps(mean)));
  for (int r = 0; r < cnt; ++r) {
    const __m512 s = _mm512_set1_ps(rs[r]);
    for (int c = 0; c < n; c += 16) {
      const __mmask16 live = static_cast<__mmask16>((1u << std::min(16, n - c)) - 1);
      const __m512 xv = _mm512_maskz_loadu_ps(live, xr[r] + c);
      _mm512_mask_storeu_ps(
          yr[r] + c, live, _mm512_mul_ps(_mm512_mul_ps(xv, s), _mm512_maskz_loadu_ps(live, g + c)));
    }
  }
}

}  // namespace

void rms_norm_rows_16__avx512(const float* x, size_t ldx, const float* g, float* y, size_t ldy,
                              int rows, int n) {
  for (int r0 = 0; r0 < rows; r0 += 16) {
    const int cnt = std::min(16, rows - r0);
    const float* xr[16];
    float* yr[16];
    for (int r = 0; r < 16; ++r) {
      // With 20 rows the second batch has cnt = 4, and lanes 4 to 15 all point at row 19, which
      // keeps their loads inside x.
      const size_t row = static_cast<size_t>(r0 + std::min(r, cnt - 1));
      xr[r] = x + row * ldx;
      yr[r] = y + row * ldy;
    }
    rms_norm16(xr, yr, cnt, g, n);
  }
}

// Two cells' eight heads fill the sixteen lanes.
void rms_norm_heads_16x64__avx512(const float* const* src, float* const* dst, int count,
                                  const float* g) {
  for (int i0 = 0; i0 < count; i0 += 2) {
    const int cells = std::min(2, count - i0);
    const float* xr[16];
    float* yr[16];
    for (int r = 0; r < 16; ++r) {
      const int cell = i0 + std::min(r / kHeads, cells - 1);
      // For an odd count the last pass has one cell: lanes 8 to 15 repeat its last head, and the
      // cells * kHeads limit below keeps them from being stored.
      const int h = r / kHeads < cells ? r % kHeads : kHeads - 1;
      xr[r] = src[cell] + h * kHeadDim;
      yr[r] = dst[cell] + h * kHeadDim;
    }
    rms_norm16(xr, yr, cells * kHeads, g, kHeadDim);
  }
}

}  // namespace rt::detail
