// AVX2 + FMA gemm micro-kernels and dequantizers.
//
// The same scheme as the AVX-512 kernels at half the width: A packed in
// blocks of 16 rows, k-major (two 8-lane vectors per k); each k step
// broadcasts one element of each of 6 weight rows into 2 x 6 accumulators,
// so every lane is one output element receiving the scalar kernel's fma chain
// in the same order.  Few-row products decode the weight bytes in registers
// instead (see few_rows_tile).
#include <immintrin.h>

#include <cstring>
#include <utility>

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

// ---- Few-row products straight from the weight bytes ----------------------------
//
// Lanes run across 8 weight rows, two such groups (16 rows) in flight: with
// up to 4 rows of X that is 8 accumulators, leaving the other 8 registers for
// the decoded weights, the broadcast activation and the Q4 scale and offset.
// Each 32-byte window of the 8 rows of a group is loaded and transposed as
// 4-byte words, so word d of all 8 rows sits in one vector; its bytes decode
// to the weights of consecutive k.  Each weight is decoded to exactly the
// float the dequantizers below give, and each lane takes the fma chain in k
// order from zero, as the gemm tile does with beta = 0, so the bits equal the
// dequantize-then-multiply path (and so every other path).
constexpr int kFewRows = 4;
constexpr int kFewGroups = 2;
constexpr int kFewWords = 8;  // 4-byte words per 32-byte window

// All-ones in the 32-bit lanes below `live` (clamped to 0..8).
inline __m256i lanes_below(int live) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(live), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The halves at bits 0..15 of the 8 lanes of x as floats (lo), then those at
// bits 16..31 (hi), converted as the F16 dequantizer converts them.
inline void halves(__m256i x, __m256& lo, __m256& hi) {
  // Per 128-bit half: the four low halves, then the four high ones; the
  // permute then puts all eight low halves below all eight high ones.
  const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                         4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i h = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, order), 0xD8);
  lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
  hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
}

// acc[i][q] += X[i][k] * w[q] for the M rows of X.
template <int M>
__attribute__((always_inline)) inline void few_accumulate(__m256 (&acc)[M][kFewGroups],
                                                          const float* X, size_t ldx, size_t k,
                                                          const __m256 (&w)[kFewGroups]) {
  for (int i = 0; i < M; ++i) {
    const __m256 a = _mm256_broadcast_ss(X + i * ldx + k);
    for (int q = 0; q < kFewGroups; ++q) acc[i][q] = _mm256_fmadd_ps(a, w[q], acc[i][q]);
  }
}

// The weight at position T of every 4-byte word x, decoded as the
// dequantizers do: Q4 nibble T as q * s + m (q * s is exact, so the fused form
// is the same float), I8 signed byte T times s.
template <DType D, int T>
__attribute__((always_inline)) inline __m256 few_decode(__m256i x, __m256 s, __m256 m) {
  if constexpr (D == DType::Q4) {
    __m256i q = T == 0 ? x : _mm256_srli_epi32(x, 4 * T);
    if constexpr (T != 7) q = _mm256_and_si256(q, _mm256_set1_epi32(0xF));
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), s, m);
  } else {
    static_assert(D == DType::I8);
    const __m256i top = T == 3 ? x : _mm256_slli_epi32(x, 24 - 8 * T);
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(top, 24)), s);
  }
}

// The weights of word d of the transposed window v, from column k on.
template <int M, DType D, int... T>
__attribute__((always_inline)) inline void few_word(__m256 (&acc)[M][kFewGroups], const float* X,
                                                    size_t ldx, size_t k,
                                                    const __m256i (&v)[kFewGroups][kFewWords],
                                                    int d, const __m256 (&s)[kFewGroups],
                                                    const __m256 (&m)[kFewGroups],
                                                    std::integer_sequence<int, T...>) {
  if constexpr (D == DType::F16) {
    // Both halves of a word convert together.
    __m256 w0[kFewGroups], w1[kFewGroups];
    for (int q = 0; q < kFewGroups; ++q) halves(v[q][d], w0[q], w1[q]);
    few_accumulate<M>(acc, X, ldx, k, w0);
    few_accumulate<M>(acc, X, ldx, k + 1, w1);
  } else {
    __m256 w[kFewGroups];
    (
        [&] {
          for (int q = 0; q < kFewGroups; ++q) w[q] = few_decode<D, T>(v[q][d], s[q], m[q]);
          few_accumulate<M>(acc, X, ldx, k + T, w);
        }(),
        ...);
  }
}

// Words [d0, d1) of the transposed window v, word d0 holding the weights
// from column k0 on.
template <int M, DType D>
__attribute__((always_inline)) inline void few_words(__m256 (&acc)[M][kFewGroups], const float* X,
                                                     size_t ldx, size_t k0,
                                                     const __m256i (&v)[kFewGroups][kFewWords],
                                                     int d0, int d1, const __m256 (&s)[kFewGroups],
                                                     const __m256 (&m)[kFewGroups]) {
  constexpr int kPerWord = D == DType::Q4 ? 8 : D == DType::I8 ? 4 : 2;
  for (int d = d0; d < d1; ++d)
    few_word<M, D>(acc, X, ldx, k0 + static_cast<size_t>(d - d0) * kPerWord, v, d, s, m,
                   std::make_integer_sequence<int, kPerWord>{});
}

// The first `bytes` (a multiple of 4, <= 32) bytes of rows row0 .. row0 + 7,
// row r at base + r * stride, transposed as 4-byte words: out[d] holds word d
// of the 8 rows.  Rows from n on, and words past `bytes`, read as zero and
// are never touched in memory (a masked load does not fault on them), so the
// last row of a weight is never read past its end.
__attribute__((always_inline)) inline void few_load_words(const uint8_t* base, size_t stride,
                                                          int row0, int n, size_t bytes,
                                                          __m256i (&out)[kFewWords]) {
  if (row0 >= n) {
    for (int d = 0; d < kFewWords; ++d) out[d] = _mm256_setzero_si256();
    return;
  }
  __m256 t[8];
  const uint8_t* p = base + static_cast<size_t>(row0) * stride;
  if (row0 + 8 <= n && bytes == 32) {
    // The common case, with no test per row.
    for (int r = 0; r < 8; ++r)
      t[r] = _mm256_loadu_ps(reinterpret_cast<const float*>(p + r * stride));
  } else {
    const __m256i live = lanes_below(static_cast<int>(bytes / 4));
    for (int r = 0; r < 8; ++r)
      t[r] = row0 + r >= n
                 ? _mm256_setzero_ps()
                 : _mm256_maskload_ps(reinterpret_cast<const float*>(p + r * stride), live);
  }
  transpose8(t);
  for (int d = 0; d < kFewWords; ++d) out[d] = _mm256_castps_si256(t[d]);
}

template <int M, DType D>
void few_rows_tile(const float* X, const Weight& W, int r0, int n, float* Y, size_t ldy) {
  const size_t K = static_cast<size_t>(W.cols);
  const size_t row_bytes = D == DType::Q4 ? K / 2 : D == DType::I8 ? K : 2 * K;
  constexpr size_t kPerByte = D == DType::Q4 ? 2 : 1;  // weights per byte (F16: per 2 bytes)
  const uint8_t* raw = W.raw + static_cast<size_t>(r0) * row_bytes;
  __m256 acc[M][kFewGroups];
  for (int i = 0; i < M; ++i)
    for (int q = 0; q < kFewGroups; ++q) acc[i][q] = _mm256_setzero_ps();
  __m256 s[kFewGroups], m[kFewGroups];
  for (int q = 0; q < kFewGroups; ++q) s[q] = m[q] = _mm256_setzero_ps();
  if constexpr (D == DType::I8) {
    for (int q = 0; q < kFewGroups && 8 * q < n; ++q)
      s[q] = _mm256_maskload_ps(
          reinterpret_cast<const float*>(W.scale + 4 * static_cast<size_t>(r0 + 8 * q)),
          lanes_below(n - 8 * q));
  }
  const size_t scale_bytes = K / 32 * 4;  // Q4
  const uint8_t* next_scales =
      D == DType::Q4 ? W.scale + (static_cast<size_t>(r0) + n) * scale_bytes : nullptr;
  __m256i pairs[kFewGroups][kFewWords];
  for (size_t w0 = 0; w0 < row_bytes; w0 += 32) {
    const size_t wb = row_bytes - w0 < 32 ? row_bytes - w0 : 32;
    if (w0 % 64 == 0) prefetch_few_rows(raw, row_bytes, n, w0, next_scales, scale_bytes);
    __m256i v[kFewGroups][kFewWords];
    for (int q = 0; q < kFewGroups; ++q) few_load_words(raw + w0, row_bytes, 8 * q, n, wb, v[q]);
    const int nwords = static_cast<int>(wb / 4);
    const size_t k0 = D == DType::F16 ? w0 / 2 : w0 * kPerByte;
    if constexpr (D == DType::Q4) {
      // A window holds up to two groups of 32 columns (4 words each), each
      // with its own (scale, offset) pair per row.  The pairs of 8 groups
      // (32 bytes of each row's scales) are transposed like the weights, so
      // pair g of the 8 rows of group q sits in pairs[q][g].
      if (w0 % 128 == 0) {
        const size_t s0 = w0 / 4;  // scale bytes of the groups before this window
        const size_t sb = scale_bytes - s0 < 32 ? scale_bytes - s0 : 32;
        const uint8_t* sc = W.scale + static_cast<size_t>(r0) * scale_bytes + s0;
        for (int q = 0; q < kFewGroups; ++q)
          few_load_words(sc, scale_bytes, 8 * q, n, sb, pairs[q]);
      }
      for (int g = 0; g < nwords / 4; ++g) {
        const int pg = static_cast<int>((w0 / 16) % 8) + g;
        for (int q = 0; q < kFewGroups; ++q) halves(pairs[q][pg], s[q], m[q]);
        few_words<M, D>(acc, X, K, k0 + 32 * static_cast<size_t>(g), v, 4 * g, 4 * g + 4, s, m);
      }
    } else {
      few_words<M, D>(acc, X, K, k0, v, 0, nwords, s, m);
    }
  }
  for (int i = 0; i < M; ++i)
    for (int q = 0; q < kFewGroups && 8 * q < n; ++q) {
      float* y = Y + i * ldy + 8 * q;
      if (n - 8 * q >= 8) {
        _mm256_storeu_ps(y, acc[i][q]);
      } else {
        _mm256_maskstore_ps(y, lanes_below(n - 8 * q), acc[i][q]);
      }
    }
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

void few_rows_4x16__avx2(const float* X, int M, const Weight& W, int r0, int n, float* Y,
                         size_t ldy) {
  using Fn = void (*)(const float*, const Weight&, int, int, float*, size_t);
  static constexpr Fn kQ4[] = {nullptr, few_rows_tile<1, DType::Q4>, few_rows_tile<2, DType::Q4>,
                               few_rows_tile<3, DType::Q4>, few_rows_tile<4, DType::Q4>};
  static constexpr Fn kI8[] = {nullptr, few_rows_tile<1, DType::I8>, few_rows_tile<2, DType::I8>,
                               few_rows_tile<3, DType::I8>, few_rows_tile<4, DType::I8>};
  static constexpr Fn kF16[] = {nullptr, few_rows_tile<1, DType::F16>, few_rows_tile<2, DType::F16>,
                                few_rows_tile<3, DType::F16>, few_rows_tile<4, DType::F16>};
  static_assert(sizeof(kQ4) / sizeof(kQ4[0]) == kFewRows + 1);
  const Fn* fns = W.dtype == DType::Q4 ? kQ4 : W.dtype == DType::I8 ? kI8 : kF16;
  fns[M](X, W, r0, n, Y, ldy);
}

}  // namespace rt::math::detail
