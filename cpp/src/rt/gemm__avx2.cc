// AVX2 + FMA gemm micro-kernels and dequantizers.
//
// The same scheme as the AVX-512 kernels at half the width: A packed in
// blocks of 16 rows, k-major (two 8-lane vectors per k); each k step
// broadcasts one element of each of 6 weight rows into 2 x 6 accumulators,
// so every lane is one output element receiving the scalar kernel's fma chain
// in the same order.
#include <immintrin.h>

#include <cstring>

#include "common/cpu_features.h"
#include "rt/math.h"
#include "rt/microkernels.h"

VADUZ_KERNEL_FILE_FOR(avx2);

namespace rt::math::detail {
namespace {

constexpr int kBlock = 16;  // rows per packed block of A
constexpr int kTile = 6;    // weight rows per register tile: 2 x 6 accumulators

inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Packs 8 rows (fewer at the bottom edge: the rest are zero) into lanes
// [0, 8) of `out`, which has a stride of kBlock floats per k.
void pack8(const float* A, size_t lda, int rows, int K, float* out) {
  int k = 0;
  if (rows == 8) {
    for (; k + 8 <= K; k += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(A + i * lda + k);
      transpose8(r);
      for (int t = 0; t < 8; ++t) _mm256_storeu_ps(out + static_cast<size_t>(k + t) * kBlock, r[t]);
    }
  }
  for (; k < K; ++k) {
    float* o = out + static_cast<size_t>(k) * kBlock;
    for (int i = 0; i < 8; ++i) o[i] = i < rows ? A[i * lda + k] : 0.0f;
  }
}

// One register tile: `rows` (<= 8 * NV) rows of the packed block against NR
// weight rows.  Accumulator lanes run down a column of C; C goes in and out
// through a small buffer with scalar copies, a small cost next to the
// K-long loop.
template <int NV, int NR>
void tile(const float* ap, const float* b, size_t ldb, int K, float* c, size_t ldc, int rows,
          float beta) {
  alignas(32) float buf[NV][NR][8];
  __m256 acc[NV][NR];
  if (beta == 0.0f) {
    for (int v = 0; v < NV; ++v)
      for (int j = 0; j < NR; ++j) acc[v][j] = _mm256_setzero_ps();
  } else {
    for (int v = 0; v < NV; ++v)
      for (int j = 0; j < NR; ++j)
        for (int t = 0; t < 8; ++t) buf[v][j][t] = 8 * v + t < rows ? c[(8 * v + t) * ldc + j] : 0;
    const __m256 vb = _mm256_set1_ps(beta);
    for (int v = 0; v < NV; ++v)
      for (int j = 0; j < NR; ++j) acc[v][j] = _mm256_mul_ps(vb, _mm256_load_ps(buf[v][j]));
  }
  if constexpr (NV == 2 && NR == kTile) {
    // The full tile with its twelve sums in named variables: as an array
    // GCC stored them back to memory on every step.
    __m256 c0 = acc[0][0], c1 = acc[0][1], c2 = acc[0][2], c3 = acc[0][3], c4 = acc[0][4],
           c5 = acc[0][5], d0 = acc[1][0], d1 = acc[1][1], d2 = acc[1][2], d3 = acc[1][3],
           d4 = acc[1][4], d5 = acc[1][5];
    const float *b0 = b, *b1 = b + ldb, *b2 = b + 2 * ldb, *b3 = b + 3 * ldb, *b4 = b + 4 * ldb,
                *b5 = b + 5 * ldb;
    for (int k = 0; k < K; ++k) {
      const __m256 a0 = _mm256_loadu_ps(ap + static_cast<size_t>(k) * kBlock);
      const __m256 a1 = _mm256_loadu_ps(ap + static_cast<size_t>(k) * kBlock + 8);
      __m256 w = _mm256_broadcast_ss(b0 + k);
      c0 = _mm256_fmadd_ps(a0, w, c0);
      d0 = _mm256_fmadd_ps(a1, w, d0);
      w = _mm256_broadcast_ss(b1 + k);
      c1 = _mm256_fmadd_ps(a0, w, c1);
      d1 = _mm256_fmadd_ps(a1, w, d1);
      w = _mm256_broadcast_ss(b2 + k);
      c2 = _mm256_fmadd_ps(a0, w, c2);
      d2 = _mm256_fmadd_ps(a1, w, d2);
      w = _mm256_broadcast_ss(b3 + k);
      c3 = _mm256_fmadd_ps(a0, w, c3);
      d3 = _mm256_fmadd_ps(a1, w, d3);
      w = _mm256_broadcast_ss(b4 + k);
      c4 = _mm256_fmadd_ps(a0, w, c4);
      d4 = _mm256_fmadd_ps(a1, w, d4);
      w = _mm256_broadcast_ss(b5 + k);
      c5 = _mm256_fmadd_ps(a0, w, c5);
      d5 = _mm256_fmadd_ps(a1, w, d5);
    }
    acc[0][0] = c0, acc[0][1] = c1, acc[0][2] = c2, acc[0][3] = c3, acc[0][4] = c4;
    acc[0][5] = c5, acc[1][0] = d0, acc[1][1] = d1, acc[1][2] = d2, acc[1][3] = d3;
    acc[1][4] = d4, acc[1][5] = d5;
  } else {
    for (int k = 0; k < K; ++k) {
      __m256 a[NV];
      for (int v = 0; v < NV; ++v)
        a[v] = _mm256_loadu_ps(ap + static_cast<size_t>(k) * kBlock + 8 * v);
      const float* bk = b + k;
      for (int j = 0; j < NR; ++j) {
        const __m256 bj = _mm256_broadcast_ss(bk + j * ldb);
        for (int v = 0; v < NV; ++v) acc[v][j] = _mm256_fmadd_ps(a[v], bj, acc[v][j]);
      }
    }
  }
  for (int v = 0; v < NV; ++v)
    for (int j = 0; j < NR; ++j) _mm256_store_ps(buf[v][j], acc[v][j]);
  for (int v = 0; v < NV; ++v)
    for (int t = 0; t < 8 && 8 * v + t < rows; ++t)
      for (int j = 0; j < NR; ++j) c[(8 * v + t) * ldc + j] = buf[v][j][t];
}

using TileFn = void (*)(const float*, const float*, size_t, int, float*, size_t, int, float);

TileFn tile_fn(int nv, int nr) {
  static constexpr TileFn one[] = {nullptr,    tile<1, 1>, tile<1, 2>, tile<1, 3>,
                                   tile<1, 4>, tile<1, 5>, tile<1, 6>};
  static constexpr TileFn two[] = {nullptr,    tile<2, 1>, tile<2, 2>, tile<2, 3>,
                                   tile<2, 4>, tile<2, 5>, tile<2, 6>};
  return nv == 1 ? one[nr] : two[nr];
}

}  // namespace

// ---- The micro-kernels the registry takes -------------------------------------

void pack_a_16__avx2(const float* A, size_t lda, int rows, int K, float* out) {
  pack8(A, lda, rows < 8 ? rows : 8, K, out);
  // Past the last row nothing is read, so A is not offset there.
  pack8(rows > 8 ? A + 8 * lda : A, lda, rows > 8 ? rows - 8 : 0, K, out + 8);
}

// No prefetch of the next tile: the hardware prefetcher keeps up at this width.
void gemm_tile_16x6__avx2(const float* ap, const float* b, size_t ldb, int K, float* c, size_t ldc,
                          int rows, int cols, float beta, const float*) {
  tile_fn(rows > 8 ? 2 : 1, cols)(ap, b, ldb, K, c, ldc, rows, beta);
}

void dequant_f16_row__avx2(const uint8_t* row, size_t cols, float* out) {
  size_t j = 0;
  for (; j + 8 <= cols; j += 8)
    _mm256_storeu_ps(
        out + j, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * j))));
  for (; j < cols; ++j) {
    uint16_t h;
    std::memcpy(&h, row + 2 * j, 2);
    out[j] = half_to_float(h);
  }
}

void dequant_i8_row__avx2(const int8_t* row, float s, size_t cols, float* out) {
  const __m256 vs = _mm256_set1_ps(s);
  size_t j = 0;
  for (; j + 8 <= cols; j += 8) {
    int64_t bytes;
    std::memcpy(&bytes, row + j, 8);
    const __m256i q = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes));
    _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_cvtepi32_ps(q), vs));
  }
  for (; j < cols; ++j) out[j] = static_cast<float>(row[j]) * s;
}

void dequant_q4_row__avx2(const uint8_t* row, const uint8_t* sc, size_t cols, float* out) {
  const __m256i lo = _mm256_set1_epi16(0x000F), hi = _mm256_set1_epi16(0x00F0);
  for (size_t g = 0; g < cols / 32; ++g) {
    int32_t pair;
    std::memcpy(&pair, sc + 4 * g, 4);
    const __m128 sm = _mm_cvtph_ps(_mm_cvtsi32_si128(pair));  // lane 0 scale, lane 1 offset
    const __m256 s = _mm256_broadcastss_ps(sm), m = _mm256_broadcastss_ps(_mm_movehdup_ps(sm));
    // Byte l -> 16-bit lane l holding (low nibble, high nibble): read as
    // bytes, that is column 2l then 2l + 1.
    const __m256i w =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * g)));
    const __m256i q =
        _mm256_or_si256(_mm256_and_si256(w, lo), _mm256_slli_epi16(_mm256_and_si256(w, hi), 4));
    const __m128i q01 = _mm256_castsi256_si128(q), q23 = _mm256_extracti128_si256(q, 1);
    const __m128i part[4] = {q01, _mm_srli_si128(q01, 8), q23, _mm_srli_si128(q23, 8)};
    // q * s is exact, so the fused form equals the scalar q * s + m.
    for (int p = 0; p < 4; ++p)
      _mm256_storeu_ps(out + 32 * g + 8 * p,
                       _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(part[p])), s, m));
  }
}

}  // namespace rt::math::detail
