// AVX2 attention kernels; bit-identical to the scalar ones (rt/attention.h).
// Contraction is off so that only the explicit fused multiply-adds fuse.  With
// that pragma applied to the intrinsic headers, GCC 12 reports the headers'
// own "undefined" placeholder vectors as uninitialised; those reports are
// false and silenced here.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "common/cpu_features.h"
#include "rt/attention.h"
#include "rt/microkernels.h"
#include "rt/model.h"
#include "rt/rowops.h"

VADUZ_KERNEL_FILE_FOR(avx2);

namespace rt::detail {

namespace {

// exp_fixed, eight lanes at a time, operation for operation.
inline __m256 exp8(__m256 x) {
  // The operand order matters: when either input is NaN these instructions return the second one,
  // so a NaN in x survives both clamps. The limits keep the rounded exponent between -126 and 127,
  // which the scale built below can represent.
  x = _mm256_max_ps(_mm256_set1_ps(-87.0f), x);
  x = _mm256_min_ps(_mm256_set1_ps(88.0f), x);
  __m256 fx = _mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f));
  // At this magnitude adjacent floats are 1 apart, so adding and then subtracting the constant
  // rounds to the nearest integer: 2.7 becomes 3. The two steps must not be simplified away.
  fx = _mm256_sub_ps(_mm256_add_ps(fx, _mm256_set1_ps(12582912.0f)), _mm256_set1_ps(12582912.0f));
  // Takes away fx times ln 2 in two parts. The first constant has few significant bits, so its
  // product with a small integer is exact; the second corrects the remainder.
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(fx, _mm256_set1_ps(0.693359375f)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(fx, _mm256_set1_ps(-2.12194440e-4f)));
  // Evaluates the polynomial by Horner's scheme with separate multiplies and adds. A fused step
  // would round once instead of twice and change the resulting bits.
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
  __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, r), r), r);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  // NaN lanes convert to INT_MIN, whose scale is 1.0: the NaN passes as is.
  const __m256i n = _mm256_cvttps_epi32(fx);
  // Builds 2^n by placing n + 127 in the exponent field: for n = 3, 130 shifted left by 23 is the
  // bit pattern of 8.0.
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
}

// Flips only the sign bit, so +0 becomes -0, which subtracting from zero would not give.
inline __m256 neg8(__m256 x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }

}  // namespace

// Handles four queries against sixteen keys at a time. Keeping the sums in registers swaps the
// loops of the portable kernel, but each score still receives the same fused terms in the same
// order. ldk must be a multiple of 16, as whole blocks are read and written up to it.
void attn_scores_4x16__avx2(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                            float* s) {
  int v = 0;
  for (; v + 4 <= m; v += 4) {
    const float* q0 = q + static_cast<size_t>(v) * ldq;
    const float* q1 = q0 + ldq;
    const float* q2 = q1 + ldq;
    const float* q3 = q2 + ldq;
    float* s0 = s + static_cast<size_t>(v) * ldk;
    for (size_t u = 0; u < ldk; u += 16) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      const float* kd = kt + u;
      // kd starts at key column u and moves down one dimension per step, since a row of kt holds
      // one dimension for all keys.
      for (int d = 0; d < kHeadDim; ++d, kd += ldk) {
        const __m256 k0 = _mm256_loadu_ps(kd);
        const __m256 k1 = _mm256_loadu_ps(kd + 8);
        __m256 x = _mm256_broadcast_ss(q0 + d);
        a0 = _mm256_fmadd_ps(x, k0, a0);
        b0 = _mm256_fmadd_ps(x, k1, b0);
        x = _mm256_broadcast_ss(q1 + d);
        a1 = _mm256_fmadd_ps(x, k0, a1);
        b1 = _mm256_fmadd_ps(x, k1, b1);
        x = _mm256_broadcast_ss(q2 + d);
        a2 = _mm256_fmadd_ps(x, k0, a2);
        b2 = _mm256_fmadd_ps(x, k1, b2);
        x = _mm256_broadcast_ss(q3 + d);
        a3 = _mm256_fmadd_ps(x, k0, a3);
        b3 = _mm256_fmadd_ps(x, k1, b3);
      }
      _mm256_storeu_ps(s0 + u, a0);
      _mm256_storeu_ps(s0 + u + 8, b0);
      _mm256_storeu_ps(s0 + ldk + u, a1);
      _mm256_storeu_ps(s0 + ldk + u + 8, b1);
      _mm256_storeu_ps(s0 + 2 * ldk + u, a2);
      _mm256_storeu_ps(s0 + 2 * ldk + u + 8, b2);
      _mm256_storeu_ps(s0 + 3 * ldk + u, a3);
      _mm256_storeu_ps(s0 + 3 * ldk + u + 8, b3);
    }
  }
  // The last one to three queries are done singly, eight keys at a time, with the same sequence of
  // operations per score.
  for (; v < m; ++v) {
    const float* qv = q + static_cast<size_t>(v) * ldq;
    float* sv = s + static_cast<size_t>(v) * ldk;
    for (size_t u = 0; u < ldk; u += 8) {
      __m256 a = _mm256_setzero_ps();
      const float* kd = kt + u;
      for (int d = 0; d < kHeadDim; ++d, kd += ldk) {
        a = _mm256_fmadd_ps(_mm256_broadcast_ss(qv + d), _mm256_loadu_ps(kd), a);
      }
      _mm256_storeu_ps(sv + u, a);
    }
  }
}

void softmax_rows__avx2(float* s, size_t ldk, int m, int n, float* sums) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int v = 0; v < m; ++v) {
    float* row = s + static_cast<size_t>(v) * ldk;
    float mx = row[0];
    // The maximum is taken over the n real keys only and with the portable comparison, so both
    // versions subtract the same value.
    for (int u = 1; u < n; ++u) mx = row[u] > mx ? row[u] : mx;
    const __m256 vmax = _mm256_set1_ps(mx);
    // Lanes 0-7 and 8-15 of the sixteen-lane sum.
    __m256 lo = _mm256_setzero_ps(), hi = lo;
    for (size_t u = 0; u < ldk; u += 8) {
      const __m256i idx = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(u)));
      // Keeps the columns below n and clears the rest, which gives the zero padding of the
      // portable kernel. With n = 10 and u = 8, only the first two lanes survive.
      const __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx));
      const __m256 e = _mm256_and_ps(keep, exp8(_mm256_sub_ps(_mm256_loadu_ps(row + u), vmax)));
      _mm256_storeu_ps(row + u, e);
      // Even groups of eight go to lo and odd ones to hi, which puts column u in lane u % 16.
      // Column 24, for instance, belongs to group 3 and lands in the first lane of hi.
      if ((u / 8) % 2 == 0) {
        lo = _mm256_add_ps(lo, e);
      } else {
        hi = _mm256_add_ps(hi, e);
      }
    }
    // Folds 16 lanes to 8, 4, 2 and 1, each time adding lane l + w to lane l. This is the pairing
    // of the portable loop, and another order could change the last bits.
    const __m256 h8 = _mm256_add_ps(lo, hi);
    __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
    __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    __m128 h1 = _mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1));
    sums[v] = _mm_cvtss_f32(h1);
  }
}

// Computes two output rows at once in slices of 32 dimensions, so kHeadDim must be a multiple of
// 32. The keys are walked again for each slice, yet every dimension accumulates them in ascending
// order as in the portable kernel.
void attend_2x32__avx2(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                       const float* sums, float* out, size_t ldo) {
  int v = 0;
  for (; v + 2 <= m; v += 2) {
    const float* s0 = s + static_cast<size_t>(v) * ldk;
    const float* s1 = s0 + ldk;
    for (int half = 0; half < kHeadDim; half += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (int u = 0; u < n; ++u) {
        const float* vu = val + static_cast<size_t>(u) * ldv + half;
        const __m256 x0 = _mm256_loadu_ps(vu), x1 = _mm256_loadu_ps(vu + 8);
        const __m256 x2 = _mm256_loadu_ps(vu + 16), x3 = _mm256_loadu_ps(vu + 24);
        const __m256 w0 = _mm256_broadcast_ss(s0 + u);
        const __m256 w1 = _mm256_broadcast_ss(s1 + u);
        a0 = _mm256_fmadd_ps(w0, x0, a0);
        a1 = _mm256_fmadd_ps(w0, x1, a1);
        a2 = _mm256_fmadd_ps(w0, x2, a2);
        a3 = _mm256_fmadd_ps(w0, x3, a3);
        b0 = _mm256_fmadd_ps(w1, x0, b0);
        b1 = _mm256_fmadd_ps(w1, x1, b1);
        b2 = _mm256_fmadd_ps(w1, x2, b2);
        b3 = _mm256_fmadd_ps(w1, x3, b3);
      }
      // The weights arrive unnormalised from the softmax kernel; the reciprocal of each row's sum
      // is applied once, after accumulation.
      const __m256 r0 = _mm256_set1_ps(1.0f / sums[v]);
      const __m256 r1 = _mm256_set1_ps(1.0f / sums[v + 1]);
      float* o0 = out + static_cast<size_t>(v) * ldo + half;
      float* o1 = o0 + ldo;
      _mm256_storeu_ps(o0, _mm256_mul_ps(a0, r0));
      _mm256_storeu_ps(o0 + 8, _mm256_mul_ps(a1, r0));
      _mm256_storeu_ps(o0 + 16, _mm256_mul_ps(a2, r0));
      _mm256_storeu_ps(o0 + 24, _mm256_mul_ps(a3, r0));
      _mm256_storeu_ps(o1, _mm256_mul_ps(b0, r1));
      _mm256_storeu_ps(o1 + 8, _mm256_mul_ps(b1, r1));
      _mm256_storeu_ps(o1 + 16, _mm256_mul_ps(b2, r1));
      _mm256_storeu_ps(o1 + 24, _mm256_mul_ps(b3, r1));
    }
  }
  // With an odd m one row is left over and takes the same steps alone.
  for (; v < m; ++v) {
    const float* sv = s + static_cast<size_t>(v) * ldk;
    for (int half = 0; half < kHeadDim; half += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int u = 0; u < n; ++u) {
        const float* vu = val + static_cast<size_t>(u) * ldv + half;
        const __m256 w = _mm256_broadcast_ss(sv + u);
        a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vu), a0);
        a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vu + 8), a1);
        a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vu + 16), a2);
        a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vu + 24), a3);
      }
      const __m256 r = _mm256_set1_ps(1.0f / sums[v]);
      float* o = out + static_cast<size_t>(v) * ldo + half;
      _mm256_storeu_ps(o, _mm256_mul_ps(a0, r));
      _mm256_storeu_ps(o + 8, _mm256_mul_ps(a1, r));
      _mm256_storeu_ps(o + 16, _mm256_mul_ps(a2, r));
      _mm256_storeu_ps(o + 24, _mm256_mul_ps(a3, r));
    }
  }
}

// Replaces each a with a / (1 + exp(-a)) * b, in place. The division comes before the
// multiplication by b, and swapping them could alter the rounding.
void silu_mul_8__avx2(float* a, const float* b, size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    const __m256 t = _mm256_add_ps(exp8(neg8(x)), one);
    _mm256_storeu_ps(a + i, _mm256_mul_ps(_mm256_div_ps(x, t), _mm256_loadu_ps(b + i)));
  }
  // The remaining elements, fewer than eight, go to the plain routine: with n = 19, two vectors
  // cover 16 and three are left. No load or store passes the end of the arrays.
  if (i < n) silu_mul(a + i, b + i, n - i);
}

// Writes 2 * o / (1 + exp(-g)). At g = 0 the denominator is 2, so o passes through unchanged;
// otherwise the factor stays between 0 and 2.
void gate_8__avx2(const float* o, const float* g, float* out, size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 t = _mm256_add_ps(exp8(neg8(_mm256_loadu_ps(g + i))), one);
    _mm256_storeu_ps(out + i, _mm256_mul_ps(two, _mm256_div_ps(_mm256_loadu_ps(o + i), t)));
  }
  // As in silu_mul_8__avx2, a tail shorter than a vector is left to the plain routine.
  if (i < n) gate(o + i, g + i, out + i, n - i);
}

}  // namespace rt::detail
