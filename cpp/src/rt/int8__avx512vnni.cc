// AVX-512 VNNI integer products: one 16-lane vector per panel, one lane per
// weight row, vpdpbusd adding four products of a byte column quad at a time.
// The integer sums are exact; the float steps are those of the scalar
// kernel in its order (rt/int8.h), so the bits match it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>

#include "common/cpu_features.h"
#include "rt/int8.h"

VADUZ_KERNEL_FILE_FOR_PLUS(avx512, ::vaduz::cpu::kAvx512vnni);

namespace rt::math::detail {
namespace {

inline int32_t quad_at(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// acc + the products of u's unsigned and s's signed bytes, accumulated in
// place: the same instruction as _mm512_dpbusd_epi32, written so that the
// compiler keeps each sum in one register instead of copying it around
// every product (it does so for the intrinsic in these loops).
inline __m512i dpbusd(__m512i acc, __m512i u, __m512i s) {
  __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
  return acc;
}

inline void store(float* y, __mmask16 live, __m512 v, bool add) {
  if (add) v = _mm512_add_ps(_mm512_maskz_loadu_ps(live, y), v);
  _mm512_mask_storeu_ps(y, live, v);
}

// I8: the inputs enter vpdpbusd as unsigned bytes q + 128 (q ^ 0x80), the
// weights as signed ones; 128 times the row's byte sum is taken off after.
template <int MR>
void i8_rows(const PackedInt8& W, int panel, const Int8Rows& X, float* Y, size_t ldy, int n,
             bool add) {
  const size_t quads = static_cast<size_t>(W.kp) / 4;
  const uint8_t* d = W.data.data() + static_cast<size_t>(panel) * quads * 64;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc[MR];
  for (int i = 0; i < MR; ++i) acc[i] = _mm512_setzero_si512();
  for (size_t t = 0; t < quads; ++t) {
    const __m512i w = _mm512_loadu_si512(d + t * 64);
    for (int i = 0; i < MR; ++i) {
      const __m512i x =
          _mm512_xor_si512(_mm512_set1_epi32(quad_at(X.q + i * X.ldq + 4 * t)), flip);
      acc[i] = dpbusd(acc[i], x, w);
    }
  }
  const size_t j0 = static_cast<size_t>(panel) * kInt8Panel;
  const __m512i corr = _mm512_slli_epi32(_mm512_loadu_si512(W.row_sums.data() + j0), 7);
  const __m512 s = _mm512_loadu_ps(W.scales.data() + j0);
  const __mmask16 live = static_cast<__mmask16>((1u << n) - 1);
  for (int i = 0; i < MR; ++i) {
    const __m512 dot = _mm512_cvtepi32_ps(_mm512_sub_epi32(acc[i], corr));
    const __m512 y = _mm512_mul_ps(_mm512_mul_ps(dot, s), _mm512_set1_ps(X.a[i]));
    store(Y + i * ldy, live, y, add);
  }
}

template <int MR>
void q4_rows(const PackedInt8& W, int panel, const Int8Rows& X, float* Y, size_t ldy, int n,
             bool add) {
  const size_t G = static_cast<size_t>(W.groups);
  const uint8_t* blk = W.data.data() + static_cast<size_t>(panel) * G * 256;
  const float* sc = W.scales.data() + static_cast<size_t>(panel) * G * 32;
  const __m512i low = _mm512_set1_epi8(0x0F);
  __m512 f[MR];
  for (int i = 0; i < MR; ++i) f[i] = _mm512_setzero_ps();
  for (size_t g = 0; g < G; ++g, blk += 256, sc += 32) {
    __m512i acc[MR];
    for (int i = 0; i < MR; ++i) acc[i] = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      const __m512i v = _mm512_loadu_si512(blk + 64 * c);
      const __m512i lo = _mm512_and_si512(v, low);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
      for (int i = 0; i < MR; ++i) {
        const int8_t* x = X.q + i * X.ldq + 32 * g + 8 * c;
        acc[i] = dpbusd(acc[i], lo, _mm512_set1_epi32(quad_at(x)));
        acc[i] = dpbusd(acc[i], hi, _mm512_set1_epi32(quad_at(x + 4)));
      }
    }
    const __m512 s = _mm512_loadu_ps(sc), m = _mm512_loadu_ps(sc + 16);
    for (int i = 0; i < MR; ++i) {
      f[i] = _mm512_fmadd_ps(s, _mm512_cvtepi32_ps(acc[i]), f[i]);
      f[i] = _mm512_fmadd_ps(m, _mm512_set1_ps(X.gsum[i * X.ldg + g]), f[i]);
    }
  }
  const __mmask16 live = static_cast<__mmask16>((1u << n) - 1);
  for (int i = 0; i < MR; ++i)
    store(Y + i * ldy, live, _mm512_mul_ps(f[i], _mm512_set1_ps(X.a[i])), add);
}

// Two Q4 panels at once (32 output columns): each broadcast input quad
// feeds both, halving the broadcasts per product.  The steps of each output
// are those of q4_rows.  n: live columns of the second panel.
template <int MR>
void q4_pair(const PackedInt8& W, int panel, const Int8Rows& X, float* Y, size_t ldy, int n,
             bool add) {
  const size_t G = static_cast<size_t>(W.groups);
  const uint8_t* b0 = W.data.data() + static_cast<size_t>(panel) * G * 256;
  const uint8_t* b1 = b0 + G * 256;
  const float* s0 = W.scales.data() + static_cast<size_t>(panel) * G * 32;
  const float* s1 = s0 + G * 32;
  const __m512i low = _mm512_set1_epi8(0x0F);
  __m512 f0[MR], f1[MR];
  for (int i = 0; i < MR; ++i) f0[i] = f1[i] = _mm512_setzero_ps();
  for (size_t g = 0; g < G; ++g, b0 += 256, b1 += 256, s0 += 32, s1 += 32) {
    __m512i a0[MR], a1[MR];
    for (int i = 0; i < MR; ++i) a0[i] = a1[i] = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      const __m512i v0 = _mm512_loadu_si512(b0 + 64 * c), v1 = _mm512_loadu_si512(b1 + 64 * c);
      const __m512i lo0 = _mm512_and_si512(v0, low);
      const __m512i hi0 = _mm512_and_si512(_mm512_srli_epi16(v0, 4), low);
      const __m512i lo1 = _mm512_and_si512(v1, low);
      const __m512i hi1 = _mm512_and_si512(_mm512_srli_epi16(v1, 4), low);
      for (int i = 0; i < MR; ++i) {
        const int8_t* x = X.q + i * X.ldq + 32 * g + 8 * c;
        const __m512i xl = _mm512_set1_epi32(quad_at(x)), xh = _mm512_set1_epi32(quad_at(x + 4));
        a0[i] = dpbusd(a0[i], lo0, xl);
        a1[i] = dpbusd(a1[i], lo1, xl);
        a0[i] = dpbusd(a0[i], hi0, xh);
        a1[i] = dpbusd(a1[i], hi1, xh);
      }
    }
    const __m512 c0 = _mm512_loadu_ps(s0), m0 = _mm512_loadu_ps(s0 + 16);
    const __m512 c1 = _mm512_loadu_ps(s1), m1 = _mm512_loadu_ps(s1 + 16);
    for (int i = 0; i < MR; ++i) {
      const __m512 gs = _mm512_set1_ps(X.gsum[i * X.ldg + g]);
      f0[i] = _mm512_fmadd_ps(c0, _mm512_cvtepi32_ps(a0[i]), f0[i]);
      f1[i] = _mm512_fmadd_ps(c1, _mm512_cvtepi32_ps(a1[i]), f1[i]);
      f0[i] = _mm512_fmadd_ps(m0, gs, f0[i]);
      f1[i] = _mm512_fmadd_ps(m1, gs, f1[i]);
    }
  }
  const __mmask16 live = static_cast<__mmask16>((1u << n) - 1);
  for (int i = 0; i < MR; ++i) {
    const __m512 a = _mm512_set1_ps(X.a[i]);
    store(Y + i * ldy, 0xFFFF, _mm512_mul_ps(f0[i], a), add);
    store(Y + i * ldy + 16, live, _mm512_mul_ps(f1[i], a), add);
  }
}

// Two I8 panels at once, as q4_pair: each flipped input quad feeds both.
template <int MR>
void i8_pair(const PackedInt8& W, int panel, const Int8Rows& X, float* Y, size_t ldy, int n,
             bool add) {
  const size_t quads = static_cast<size_t>(W.kp) / 4;
  const uint8_t* d0 = W.data.data() + static_cast<size_t>(panel) * quads * 64;
  const uint8_t* d1 = d0 + quads * 64;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i a0[MR], a1[MR];
  for (int i = 0; i < MR; ++i) a0[i] = a1[i] = _mm512_setzero_si512();
  for (size_t t = 0; t < quads; ++t) {
    const __m512i w0 = _mm512_loadu_si512(d0 + t * 64), w1 = _mm512_loadu_si512(d1 + t * 64);
    for (int i = 0; i < MR; ++i) {
      const __m512i x =
          _mm512_xor_si512(_mm512_set1_epi32(quad_at(X.q + i * X.ldq + 4 * t)), flip);
      a0[i] = dpbusd(a0[i], x, w0);
      a1[i] = dpbusd(a1[i], x, w1);
    }
  }
  const size_t j0 = static_cast<size_t>(panel) * kInt8Panel;
  const __m512i c0 = _mm512_slli_epi32(_mm512_loadu_si512(W.row_sums.data() + j0), 7);
  const __m512i c1 = _mm512_slli_epi32(_mm512_loadu_si512(W.row_sums.data() + j0 + 16), 7);
  const __m512 s0 = _mm512_loadu_ps(W.scales.data() + j0);
  const __m512 s1 = _mm512_loadu_ps(W.scales.data() + j0 + 16);
  const __mmask16 live = static_cast<__mmask16>((1u << n) - 1);
  for (int i = 0; i < MR; ++i) {
    const __m512 a = _mm512_set1_ps(X.a[i]);
    const __m512 y0 = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(a0[i], c0)), s0), a);
    const __m512 y1 = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(a1[i], c1)), s1), a);
    store(Y + i * ldy, 0xFFFF, y0, add);
    store(Y + i * ldy + 16, live, y1, add);
  }
}

using RowsFn = void (*)(const PackedInt8&, int, const Int8Rows&, float*, size_t, int, bool);
// Four rows: the two panels' integer and float sums of each take four of
// the 32 registers; more rows spill or leave too few for the weights.
constexpr int kPairRows = 4;
constexpr RowsFn kQ4Pair[] = {nullptr, q4_pair<1>, q4_pair<2>, q4_pair<3>, q4_pair<4>};
static_assert(sizeof kQ4Pair / sizeof kQ4Pair[0] == kPairRows + 1);
constexpr int kPairMinRows = 16;
// I8 keeps no float sums in the loop: eight rows fit.
constexpr int kI8PairRows = 8;
constexpr RowsFn kI8Pair[] = {nullptr,    i8_pair<1>, i8_pair<2>, i8_pair<3>, i8_pair<4>,
                              i8_pair<5>, i8_pair<6>, i8_pair<7>, i8_pair<8>};
static_assert(sizeof kI8Pair / sizeof kI8Pair[0] == kI8PairRows + 1);
constexpr RowsFn kI8[] = {nullptr,    i8_rows<1>, i8_rows<2>, i8_rows<3>, i8_rows<4>,
                          i8_rows<5>, i8_rows<6>, i8_rows<7>, i8_rows<8>};
constexpr RowsFn kQ4[] = {nullptr,    q4_rows<1>, q4_rows<2>, q4_rows<3>, q4_rows<4>,
                          q4_rows<5>, q4_rows<6>, q4_rows<7>, q4_rows<8>};
static_assert(sizeof kI8 / sizeof kI8[0] == kInt8MaxRows + 1);

}  // namespace

void int8_panel__avx512vnni(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                            size_t ldy, int n, bool add) {
  if (m < 1 || n < 1) return;
  (W.kind == DType::I8 ? kI8 : kQ4)[m](W, panel, X, Y, ldy, n, add);
}

void int8_block__avx512vnni(const PackedInt8& W, const Int8Rows& X, int m, float* Y, size_t ldy,
                            bool add, int p0, int p1) {
  int p = p0;
  const bool q4 = W.kind == DType::Q4;
  const RowsFn* pair = q4 ? kQ4Pair : kI8Pair;
  const int step = q4 ? kPairRows : kI8PairRows;
  // With few rows each weight byte serves few products and the product
  // waits on the weights' stream, which one panel at a time reads in order.
  for (; m >= kPairMinRows && p + 1 < p1; p += 2) {
    const int n = std::min(kInt8Panel, W.rows - (p + 1) * kInt8Panel);
    for (int i0 = 0; i0 < m; i0 += step) {
      Int8Rows x = X;
      x.q += static_cast<size_t>(i0) * X.ldq;
      x.a += i0;
      if (q4) x.gsum += static_cast<size_t>(i0) * X.ldg;
      pair[std::min(step, m - i0)](
          W, p, x, Y + static_cast<size_t>(i0) * ldy + static_cast<size_t>(p) * kInt8Panel, ldy, n,
          add);
    }
  }
  for (; p < p1; ++p) {
    const int n = std::min(kInt8Panel, W.rows - p * kInt8Panel);
    for (int i0 = 0; i0 < m; i0 += kInt8MaxRows) {
      Int8Rows x = X;
      x.q += static_cast<size_t>(i0) * X.ldq;
      x.a += i0;
      if (x.gsum != nullptr) x.gsum += static_cast<size_t>(i0) * X.ldg;
      int8_panel__avx512vnni(W, p, x, std::min(kInt8MaxRows, m - i0),
                             Y + static_cast<size_t>(i0) * ldy + static_cast<size_t>(p) * kInt8Panel,
                             ldy, n, add);
    }
  }
}

// The scalar quantizer's steps sixteen columns at a time: the largest
// magnitude is exact whatever the order, and each value takes the same
// multiply, add and subtract, so the bytes match it.
void quantize_rows__avx512(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q,
                           float* a, float* gsum) {
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  const __m512 big = _mm512_set1_ps(FLT_MAX);
  for (int i = 0; i < m; ++i) {
    const float* x = X + static_cast<size_t>(i) * ldx;
    int8_t* qi = q + static_cast<size_t>(i) * kp;
    __m512 top = _mm512_setzero_ps();
    __mmask16 finite = 0xFFFF;
    for (int k = 0; k < cols; k += 16) {
      const __mmask16 live = cols - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (cols - k)) - 1);
      const __m512 v = _mm512_and_ps(_mm512_maskz_loadu_ps(live, x + k), sign);
      finite &= _mm512_cmp_ps_mask(v, big, _CMP_LE_OQ);
      top = _mm512_max_ps(top, v);
    }
    const float t = _mm512_reduce_max_ps(top);
    if (finite != 0xFFFF || t == 0.0f) {
      std::memset(qi, 0, static_cast<size_t>(kp));
      a[i] = finite == 0xFFFF ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    } else {
      const __m512 inv = _mm512_set1_ps(127.0f / t);
      const __m512 round = _mm512_set1_ps(12582912.0f);
      const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
      for (int k = 0; k < cols; k += 16) {
        const __mmask16 live =
            cols - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (cols - k)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(live, x + k);
        const __m512 r = _mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(v, inv), round), round);
        const __m512i n = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(r, lo), hi));
        _mm512_mask_cvtepi32_storeu_epi8(qi + k, live, n);
      }
      std::memset(qi + cols, 0, static_cast<size_t>(kp - cols));
      a[i] = t / 127.0f;
    }
    if (gsum != nullptr) {
      float* gs = gsum + static_cast<size_t>(i) * (kp / 32);
      for (int g = 0; g < kp / 32; ++g) {
        const __m512i b = _mm512_cvtepi8_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qi + 32 * g)));
        gs[g] = static_cast<float>(
            _mm512_reduce_add_epi32(_mm512_madd_epi16(b, _mm512_set1_epi16(1))));
      }
    }
  }
}

}  // namespace rt::math::detail
