// AVX-512 gemm micro-kernels, dequantizers and few-row products.
//
// The product runs across rows of A: A is packed in blocks of 32 rows, k-major
// (two 16-lane vectors per k), and each k step broadcasts one element of each
// of 12 weight rows, so every lane of every accumulator is one output element
// receiving exactly the fma chain of the scalar kernel, in the same order.
// Weights are read in their own row-major layout and never repacked.
//
// GCC 12's AVX-512 intrinsics start some results from an "undefined" vector
// and then warn that it may be uninitialised (a compiler bug fixed in later
// releases); the warning says nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "common/cpu_features.h"
#include "rt/microkernels.h"
#include "rt/simd_avx512.h"

VADUZ_KERNEL_FILE_FOR(avx512);

namespace rt::math::detail {
namespace {

constexpr int kBlock = 32;  // rows per packed block of A
// Weight rows per register tile: 2 x 12 accumulators.  Twelve rather than
// eight cuts the packed rows re-read from L2 per flop by a third, which is
// what bounds a product whose output does not stay in cache.
constexpr int kTile = 12;

// Packs 16 rows (fewer at the bottom edge: the rest are zero) into lanes
// [0, 16) of `out`, which has a stride of kBlock floats per k.
void pack16(const float* A, size_t lda, int rows, int K, float* out) {
  int k = 0;
  if (rows == 16) {
    for (; k + 16 <= K; k += 16) {
      __m512 r[16];
      for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(A + i * lda + k);
      simd512::transpose16(r);
      for (int t = 0; t < 16; ++t)
        _mm512_storeu_ps(out + static_cast<size_t>(k + t) * kBlock, r[t]);
    }
  }
  for (; k < K; ++k) {
    float* o = out + static_cast<size_t>(k) * kBlock;
    for (int i = 0; i < 16; ++i) o[i] = i < rows ? A[i * lda + k] : 0.0f;
  }
}

// One register tile: `rows` (<= 16 * NV) rows of the packed block against NR
// weight rows.  Accumulator lanes run down a column of C, so C is read
// (beta != 0) and written through 16 x 16 register transposes.
//
// `next`, when not null, is the following tile's first weight row: its lines
// are prefetched towards L2 while this tile computes, one per k step, so the
// next tile does not wait on memory.
template <int NV, int NR>
void tile(const float* ap, const float* b, size_t ldb, int K, float* c, size_t ldc, int rows,
          float beta, const float* next) {
  const __mmask16 cols = static_cast<__mmask16>((1u << NR) - 1);
  __m512 acc[NV][NR];
  if (beta == 0.0f) {
    for (int v = 0; v < NV; ++v)
      for (int j = 0; j < NR; ++j) acc[v][j] = _mm512_setzero_ps();
  } else {
    const __m512 vb = _mm512_set1_ps(beta);
    for (int v = 0; v < NV; ++v) {
      __m512 r[16];
      for (int t = 0; t < 16; ++t)
        r[t] = 16 * v + t < rows ? _mm512_maskz_loadu_ps(cols, c + (16 * v + t) * ldc)
                                 : _mm512_setzero_ps();
      simd512::transpose16(r);
      for (int j = 0; j < NR; ++j) acc[v][j] = _mm512_mul_ps(vb, r[j]);
    }
  }
  auto step = [&](int k) __attribute__((always_inline)) {
    __m512 a[NV];
    for (int v = 0; v < NV; ++v)
      a[v] = _mm512_loadu_ps(ap + static_cast<size_t>(k) * kBlock + 16 * v);
    const float* bk = b + k;
    for (int j = 0; j < NR; ++j) {
      const __m512 bj = _mm512_set1_ps(bk[j * ldb]);
      for (int v = 0; v < NV; ++v) acc[v][j] = _mm512_fmadd_ps(a[v], bj, acc[v][j]);
    }
  };
  if (next == nullptr) {
    for (int k = 0; k < K; ++k) step(k);
  } else {
    // Each run of NR k steps prefetches one line of each of the next
    // tile's rows (a tile is followed by one as wide).  Lines advance 16
    // floats per run, faster than k, so the whole rows are on their way
    // well before this tile ends.
    int k = 0;
    for (int line = 0; line < K && k + NR <= K; line += 16)
      for (int j = 0; j < NR; ++j, ++k) {
        _mm_prefetch(reinterpret_cast<const char*>(next + j * ldb + line), _MM_HINT_T1);
        step(k);
      }
    for (; k < K; ++k) step(k);
  }
  for (int v = 0; v < NV; ++v) {
    __m512 r[16];
    for (int j = 0; j < 16; ++j) r[j] = j < NR ? acc[v][j] : _mm512_setzero_ps();
    simd512::transpose16(r);
    // Full tiles write C with plain 256- and 128-bit stores, which some
    // cores handle better than masked ones when the line is not cached.
    for (int t = 0; t < 16 && 16 * v + t < rows; ++t) {
      if constexpr (NR == 12) {
        _mm256_storeu_ps(c + (16 * v + t) * ldc, _mm512_castps512_ps256(r[t]));
        _mm_storeu_ps(c + (16 * v + t) * ldc + 8, _mm512_extractf32x4_ps(r[t], 2));
      } else if constexpr (NR == 8) {
        _mm256_storeu_ps(c + (16 * v + t) * ldc, _mm512_castps512_ps256(r[t]));
      } else {
        _mm512_mask_storeu_ps(c + (16 * v + t) * ldc, cols, r[t]);
      }
    }
  }
}

using TileFn = void (*)(const float*, const float*, size_t, int, float*, size_t, int, float,
                        const float*);

TileFn tile_fn(int nv, int nr) {
  static constexpr TileFn one[] = {nullptr,     tile<1, 1>,  tile<1, 2>, tile<1, 3>, tile<1, 4>,
                                   tile<1, 5>,  tile<1, 6>,  tile<1, 7>, tile<1, 8>, tile<1, 9>,
                                   tile<1, 10>, tile<1, 11>, tile<1, 12>};
  static constexpr TileFn two[] = {nullptr,     tile<2, 1>,  tile<2, 2>, tile<2, 3>, tile<2, 4>,
                                   tile<2, 5>,  tile<2, 6>,  tile<2, 7>, tile<2, 8>, tile<2, 9>,
                                   tile<2, 10>, tile<2, 11>, tile<2, 12>};
  static_assert(sizeof(one) / sizeof(one[0]) == kTile + 1);
  return nv == 1 ? one[nr] : two[nr];
}

// Few-row products straight from the weight bytes.  Lanes run across 16
// weight rows (four such groups, 64 rows, in flight).  Each 64-byte window of
// 16 rows is loaded and transposed in registers as 4-byte words, so word d
// of all 16 rows sits in one vector; its bytes decode to the weights of
// consecutive k.  Each weight is decoded to exactly the float dequant()
// gives, and each output lane takes the fma chain in k order, so the bits
// equal every other path.
constexpr int kFewRows = 4;
constexpr int kGroups = 4;
constexpr int kWords = 16;  // 4-byte words per 64-byte window

// 16 lanes of per-row 4-byte values from rows `stride` bytes apart; lanes
// of rows past `live` read as zero (and nothing is read for them).
inline __m512i gather_rows(const uint8_t* base, size_t stride, int live) {
  if (live <= 0) return _mm512_setzero_si512();
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __mmask16 mask = static_cast<__mmask16>(live >= 16 ? 0xFFFF : (1u << live) - 1);
  const __m512i offset = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(stride)));
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), mask, offset, base, 1);
}

// acc[i][q] += X[i][k] * w[q] for the M rows of X.
template <int M>
inline void accumulate(__m512 (&acc)[M][kGroups], const float* X, size_t ldx, size_t k,
                       const __m512 (&w)[kGroups]) {
  for (int i = 0; i < M; ++i) {
    const __m512 a = _mm512_set1_ps(X[i * ldx + k]);
    for (int q = 0; q < kGroups; ++q) acc[i][q] = _mm512_fmadd_ps(a, w[q], acc[i][q]);
  }
}

// The weight at position T of every 4-byte word x[q], decoded as dequant()
// does: Q4 nibble T as q * s + m (q * s is exact, so the fused form is the
// same float), I8 signed byte T times s, F16 half T.
template <DType D, int T>
inline __m512 decode(__m512i x, __m512 s, __m512 m) {
  if constexpr (D == DType::Q4) {
    __m512i q = T == 0 ? x : _mm512_srli_epi32(x, 4 * T);
    if constexpr (T != 7) q = _mm512_and_si512(q, _mm512_set1_epi32(0xF));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(q), s, m);
  } else if constexpr (D == DType::I8) {
    const __m512i top = T == 3 ? x : _mm512_slli_epi32(x, 24 - 8 * T);
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srai_epi32(top, 24)), s);
  } else {
    const __m512i h = T == 0 ? x : _mm512_srli_epi32(x, 16);
    return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(h));
  }
}

template <int M, DType D, int... T>
inline void word(__m512 (&acc)[M][kGroups], const float* X, size_t ldx, size_t k,
                 const __m512i (&v)[kGroups][kWords], int d, const __m512 (&s)[kGroups],
                 const __m512 (&m)[kGroups], std::integer_sequence<int, T...>) {
  __m512 w[kGroups];
  (
      [&] {
        for (int q = 0; q < kGroups; ++q) w[q] = decode<D, T>(v[q][d], s[q], m[q]);
        accumulate<M>(acc, X, ldx, k + T, w);
      }(),
      ...);
}

// Words [d0, d1) of the transposed window v (v[q][d] = word d of the 16 rows
// of group q), word d0 holding the weights from column k0 on.
template <int M, DType D>
inline void words(__m512 (&acc)[M][kGroups], const float* X, size_t ldx, size_t k0,
                  const __m512i (&v)[kGroups][kWords], int d0, int d1, const __m512 (&s)[kGroups],
                  const __m512 (&m)[kGroups]) {
  constexpr int kPerWord = D == DType::Q4 ? 8 : D == DType::I8 ? 4 : 2;
  for (int d = d0; d < d1; ++d)
    word<M, D>(acc, X, ldx, k0 + static_cast<size_t>(d - d0) * kPerWord, v, d, s, m,
               std::make_integer_sequence<int, kPerWord>{});
}

// The first `bytes` (<= 64) bytes of rows row0 .. row0 + 15, row r at
// base + r * stride, transposed as 4-byte words: out[d] holds word d of the
// 16 rows.  Rows from n on, and bytes past `bytes`, read as zero.
__attribute__((always_inline)) inline void load_words(const uint8_t* base, size_t stride, int row0,
                                                      int n, size_t bytes, __m512i (&out)[kWords]) {
  const __mmask64 live = bytes == 64 ? ~0ull : (1ull << bytes) - 1;
  __m512 t[16];
  for (int r = 0; r < 16; ++r) {
    const int row = row0 + r;
    t[r] = row >= n      ? _mm512_setzero_ps()
           : bytes == 64 ? _mm512_loadu_ps(base + static_cast<size_t>(row) * stride)
                         : _mm512_castsi512_ps(_mm512_maskz_loadu_epi8(
                               live, base + static_cast<size_t>(row) * stride));
  }
  simd512::transpose16(t);
  for (int d = 0; d < kWords; ++d) out[d] = _mm512_castps_si512(t[d]);
}

template <int M, DType D>
void few_rows_tile(const float* X, const Weight& W, int r0, int n, float* Y, size_t ldy) {
  const size_t K = static_cast<size_t>(W.cols);
  const size_t row_bytes = D == DType::Q4 ? K / 2 : D == DType::I8 ? K : 2 * K;
  constexpr size_t kPerByte = D == DType::Q4 ? 2 : 1;  // weights per byte (F16: per 2 bytes)
  const uint8_t* raw = W.raw + r0 * row_bytes;
  __m512 acc[M][kGroups];
  for (int i = 0; i < M; ++i)
    for (int q = 0; q < kGroups; ++q) acc[i][q] = _mm512_setzero_ps();
  __m512 s[kGroups], m[kGroups];
  for (int q = 0; q < kGroups; ++q) s[q] = m[q] = _mm512_setzero_ps();
  if constexpr (D == DType::I8) {
    for (int q = 0; q < kGroups && 16 * q < n; ++q)
      s[q] = _mm512_castsi512_ps(
          gather_rows(W.scale + 4 * static_cast<size_t>(r0 + 16 * q), 4, n - 16 * q));
  }
  const size_t scale_bytes = K / 32 * 4;  // Q4
  const uint8_t* next_scales =
      D == DType::Q4 ? W.scale + (static_cast<size_t>(r0) + n) * scale_bytes : nullptr;
  __m512i pairs[kGroups][kWords];
  for (size_t w0 = 0; w0 < row_bytes; w0 += 64) {
    const size_t wb = row_bytes - w0 < 64 ? row_bytes - w0 : 64;
    prefetch_few_rows(raw, row_bytes, n, w0, next_scales, scale_bytes);
    __m512i v[kGroups][kWords];
    for (int q = 0; q < kGroups; ++q) load_words(raw + w0, row_bytes, 16 * q, n, wb, v[q]);
    const int nwords = static_cast<int>(wb / 4);
    const size_t k0 = D == DType::F16 ? w0 / 2 : w0 * kPerByte;
    if constexpr (D == DType::Q4) {
      // A window holds up to four groups of 32 columns (4 words each), each
      // with its own (scale, offset) pair per row.  The pairs of 16 groups
      // (64 bytes of each row's scales) are transposed like the weights, so
      // pair g of the 16 rows of group q sits in pairs[q][g].
      if (w0 % 256 == 0) {
        const size_t s0 = w0 / 4;  // scale bytes of the groups before this window
        const size_t sb = scale_bytes - s0 < 64 ? scale_bytes - s0 : 64;
        const uint8_t* sc = W.scale + r0 * scale_bytes + s0;
        for (int q = 0; q < kGroups; ++q) load_words(sc, scale_bytes, 16 * q, n, sb, pairs[q]);
      }
      for (int g = 0; g < nwords / 4; ++g) {
        const int pg = static_cast<int>((w0 / 16) % 16) + g;
        for (int q = 0; q < kGroups; ++q) {
          const __m512i pair = pairs[q][pg];
          s[q] = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(pair));
          m[q] = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(pair, 16)));
        }
        words<M, D>(acc, X, K, k0 + 32 * static_cast<size_t>(g), v, 4 * g, 4 * g + 4, s, m);
      }
    } else {
      words<M, D>(acc, X, K, k0, v, 0, nwords, s, m);
    }
  }
  for (int i = 0; i < M; ++i)
    for (int q = 0; q < kGroups; ++q)
      if (n > 16 * q) {
        const int rows = n - 16 * q > 16 ? 16 : n - 16 * q;
        _mm512_mask_storeu_ps(Y + i * ldy + 16 * q, static_cast<__mmask16>((1u << rows) - 1),
                              acc[i][q]);
      }
}

}  // namespace

// ---- The micro-kernels the registry takes -------------------------------------

void pack_a_32__avx512(const float* A, size_t lda, int rows, int K, float* out) {
  pack16(A, lda, rows < 16 ? rows : 16, K, out);
  // Past the last row nothing is read, so A is not offset there.
  pack16(rows > 16 ? A + 16 * lda : A, lda, rows > 16 ? rows - 16 : 0, K, out + 16);
}

void gemm_tile_32x12__avx512(const float* ap, const float* b, size_t ldb, int K, float* c,
                             size_t ldc, int rows, int cols, float beta, const float* next) {
  tile_fn(rows > 16 ? 2 : 1, cols)(ap, b, ldb, K, c, ldc, rows, beta, next);
}

void dequant_f16_row__avx512(const uint8_t* row, size_t cols, float* out) {
  size_t j = 0;
  for (; j + 16 <= cols; j += 16)
    _mm512_storeu_ps(
        out + j,
        _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * j))));
  if (j < cols) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(mask, row + 2 * j);
    _mm512_mask_storeu_ps(out + j, mask, _mm512_cvtph_ps(h));
  }
}

void dequant_i8_row__avx512(const int8_t* row, float s, size_t cols, float* out) {
  const __m512 vs = _mm512_set1_ps(s);
  size_t j = 0;
  for (; j + 16 <= cols; j += 16) {
    const __m512i q =
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
    _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_cvtepi32_ps(q), vs));
  }
  if (j < cols) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
    const __m512i q = _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, row + j));
    _mm512_mask_storeu_ps(out + j, mask, _mm512_mul_ps(_mm512_cvtepi32_ps(q), vs));
  }
}

void dequant_q4_row__avx512(const uint8_t* row, const uint8_t* sc, size_t cols, float* out) {
  const __m256i lo = _mm256_set1_epi16(0x000F), hi = _mm256_set1_epi16(0x00F0);
  for (size_t g = 0; g < cols / 32; ++g) {
    int32_t pair;
    std::memcpy(&pair, sc + 4 * g, 4);
    const __m128 sm = _mm_cvtph_ps(_mm_cvtsi32_si128(pair));  // lane 0 scale, lane 1 offset
    const __m512 s = _mm512_broadcastss_ps(sm), m = _mm512_broadcastss_ps(_mm_movehdup_ps(sm));
    // Byte l -> 16-bit lane l holding (low nibble, high nibble): read as
    // bytes, that is column 2l then 2l + 1.
    const __m256i w =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * g)));
    const __m256i q =
        _mm256_or_si256(_mm256_and_si256(w, lo), _mm256_slli_epi16(_mm256_and_si256(w, hi), 4));
    const __m512 q0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(q)));
    const __m512 q1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(q, 1)));
    // q * s is exact, so the fused form equals the scalar q * s + m.
    _mm512_storeu_ps(out + 32 * g, _mm512_fmadd_ps(q0, s, m));
    _mm512_storeu_ps(out + 32 * g + 16, _mm512_fmadd_ps(q1, s, m));
  }
}

void few_rows_4x64__avx512(const float* X, int M, const Weight& W, int r0, int n, float* Y,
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
