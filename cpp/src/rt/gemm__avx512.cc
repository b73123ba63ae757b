// AVX-512 kernels.
//
// The product runs across rows of A: A is packed in blocks of 32 rows, k-major
// (two 16-lane vectors per k), and each k step broadcasts one element of each
// of 8 weight rows, so every lane of every accumulator is one output element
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

#include "rt/kernels.h"

namespace rt::math::detail {
namespace {

constexpr int kBlock = 32;  // rows per packed block of A
constexpr int kTile = 8;    // weight rows per register tile: 2 x 8 accumulators

// 16 x 16 transpose of r[0..15] in registers.
inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 4] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
    r[i + 12] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0xDD);
  }
}

// Packs 16 rows (fewer at the bottom edge: the rest are zero) into lanes
// [0, 16) of `out`, which has a stride of kBlock floats per k.
void pack16(const float* A, size_t lda, int rows, int K, float* out) {
  int k = 0;
  if (rows == 16) {
    for (; k + 16 <= K; k += 16) {
      __m512 r[16];
      for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(A + i * lda + k);
      transpose16(r);
      for (int t = 0; t < 16; ++t) _mm512_storeu_ps(out + static_cast<size_t>(k + t) * kBlock, r[t]);
    }
  }
  for (; k < K; ++k) {
    float* o = out + static_cast<size_t>(k) * kBlock;
    for (int i = 0; i < 16; ++i) o[i] = i < rows ? A[i * lda + k] : 0.0f;
  }
}

void pack_a(const float* A, int lda, int m, int K, float* out) {
  for (int i0 = 0; i0 < m; i0 += kBlock, out += static_cast<size_t>(kBlock) * K) {
    const int rows = m - i0 < kBlock ? m - i0 : kBlock;
    pack16(A + static_cast<size_t>(i0) * lda, lda, rows < 16 ? rows : 16, K, out);
    // Past the last row nothing is read, so A is not offset there.
    pack16(rows > 16 ? A + static_cast<size_t>(i0 + 16) * lda : A, lda, rows > 16 ? rows - 16 : 0, K,
           out + 16);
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
        r[t] = 16 * v + t < rows ? _mm512_maskz_loadu_ps(cols, c + (16 * v + t) * ldc) : _mm512_setzero_ps();
      transpose16(r);
      for (int j = 0; j < NR; ++j) acc[v][j] = _mm512_mul_ps(vb, r[j]);
    }
  }
  auto step = [&](int k) __attribute__((always_inline)) {
    __m512 a[NV];
    for (int v = 0; v < NV; ++v) a[v] = _mm512_loadu_ps(ap + static_cast<size_t>(k) * kBlock + 16 * v);
    const float* bk = b + k;
    for (int j = 0; j < NR; ++j) {
      const __m512 bj = _mm512_set1_ps(bk[j * ldb]);
      for (int v = 0; v < NV; ++v) acc[v][j] = _mm512_fmadd_ps(a[v], bj, acc[v][j]);
    }
  };
  if (next == nullptr) {
    for (int k = 0; k < K; ++k) step(k);
  } else {
    // Each run of kTile k steps prefetches one line of each of the next
    // tile's rows.  Lines advance 16 floats per run, faster than k, so
    // the whole rows are on their way well before this tile ends.
    int k = 0;
    for (int line = 0; line < K && k + kTile <= K; line += 16)
      for (int j = 0; j < kTile; ++j, ++k) {
        _mm_prefetch(reinterpret_cast<const char*>(next + j * ldb + line), _MM_HINT_T1);
        step(k);
      }
    for (; k < K; ++k) step(k);
  }
  for (int v = 0; v < NV; ++v) {
    __m512 r[16];
    for (int j = 0; j < 16; ++j) r[j] = j < NR ? acc[v][j] : _mm512_setzero_ps();
    transpose16(r);
    for (int t = 0; t < 16 && 16 * v + t < rows; ++t) _mm512_mask_storeu_ps(c + (16 * v + t) * ldc, cols, r[t]);
  }
}

using TileFn = void (*)(const float*, const float*, size_t, int, float*, size_t, int, float, const float*);

TileFn tile_fn(int nv, int nr) {
  static constexpr TileFn one[] = {nullptr,    tile<1, 1>, tile<1, 2>, tile<1, 3>, tile<1, 4>,
                                   tile<1, 5>, tile<1, 6>, tile<1, 7>, tile<1, 8>};
  static constexpr TileFn two[] = {nullptr,    tile<2, 1>, tile<2, 2>, tile<2, 3>, tile<2, 4>,
                                   tile<2, 5>, tile<2, 6>, tile<2, 7>, tile<2, 8>};
  static_assert(sizeof(one) / sizeof(one[0]) == kTile + 1);
  return nv == 1 ? one[nr] : two[nr];
}

void gemm_packed(const float* Ap, int m, int K, const float* B, int ldb, int N, float* C, int ldc,
                 float beta) {
  const int blocks = (m + kBlock - 1) / kBlock;
  const size_t block_floats = static_cast<size_t>(kBlock) * K;
  // Blocks of packed A that stay in L2 while all of B's tiles pass over them.
  int chunk = K > 0 ? static_cast<int>((384 * 1024 / 4) / block_floats) : blocks;
  if (chunk < 1) chunk = 1;
  for (int b0 = 0; b0 < blocks; b0 += chunk) {
    const int b1 = b0 + chunk < blocks ? b0 + chunk : blocks;
    for (int j0 = 0; j0 < N; j0 += kTile) {
      const int nr = N - j0 < kTile ? N - j0 : kTile;
      for (int bi = b0; bi < b1; ++bi) {
        const int rows = m - bi * kBlock < kBlock ? m - bi * kBlock : kBlock;
        const float* next = bi == b0 && j0 + 2 * kTile <= N ? B + static_cast<size_t>(j0 + kTile) * ldb : nullptr;
        tile_fn(rows > 16 ? 2 : 1, nr)(Ap + bi * block_floats, B + static_cast<size_t>(j0) * ldb, ldb, K,
                                       C + static_cast<size_t>(bi) * kBlock * ldc + j0, ldc, rows, beta, next);
      }
    }
  }
}

void dequant(const Weight& W, int r0, int n, float* out) {
  const size_t cols = static_cast<size_t>(W.cols);
  for (int r = r0; r < r0 + n; ++r, out += cols) {
    switch (W.dtype) {
      case DType::F32:
        std::memcpy(out, W.f32 + r * cols, sizeof(float) * cols);
        break;
      case DType::F16: {
        const uint8_t* row = W.raw + r * cols * 2;
        size_t j = 0;
        for (; j + 16 <= cols; j += 16)
          _mm512_storeu_ps(out + j, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * j))));
        if (j < cols) {
          const __mmask16 mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
          const __m256i h = _mm256_maskz_loadu_epi16(mask, row + 2 * j);
          _mm512_mask_storeu_ps(out + j, mask, _mm512_cvtph_ps(h));
        }
        break;
      }
      case DType::I8: {
        const int8_t* row = reinterpret_cast<const int8_t*>(W.raw) + r * cols;
        float s;
        std::memcpy(&s, W.scale + 4 * static_cast<size_t>(r), 4);
        const __m512 vs = _mm512_set1_ps(s);
        size_t j = 0;
        for (; j + 16 <= cols; j += 16) {
          const __m512i q = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
          _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_cvtepi32_ps(q), vs));
        }
        if (j < cols) {
          const __mmask16 mask = static_cast<__mmask16>((1u << (cols - j)) - 1);
          const __m512i q = _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, row + j));
          _mm512_mask_storeu_ps(out + j, mask, _mm512_mul_ps(_mm512_cvtepi32_ps(q), vs));
        }
        break;
      }
      case DType::Q4: {
        const uint8_t* row = W.raw + r * (cols / 2);
        const uint8_t* sc = W.scale + r * (cols / 32) * 4;
        const __m256i lo = _mm256_set1_epi16(0x000F), hi = _mm256_set1_epi16(0x00F0);
        for (size_t g = 0; g < cols / 32; ++g) {
          uint16_t hs, hm;
          std::memcpy(&hs, sc + 4 * g, 2);
          std::memcpy(&hm, sc + 4 * g + 2, 2);
          const __m512 s = _mm512_set1_ps(half_to_float(hs)), m = _mm512_set1_ps(half_to_float(hm));
          // Byte l -> 16-bit lane l holding (low nibble, high nibble): read as
          // bytes, that is column 2l then 2l + 1.
          const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * g)));
          const __m256i q = _mm256_or_si256(_mm256_and_si256(w, lo), _mm256_slli_epi16(_mm256_and_si256(w, hi), 4));
          const __m512 q0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_castsi256_si128(q)));
          const __m512 q1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm256_extracti128_si256(q, 1)));
          // q * s is exact, so the fused form equals the scalar q * s + m.
          _mm512_storeu_ps(out + 32 * g, _mm512_fmadd_ps(q0, s, m));
          _mm512_storeu_ps(out + 32 * g + 16, _mm512_fmadd_ps(q1, s, m));
        }
        break;
      }
    }
  }
}

}  // namespace

const Kernels& kernels_avx512() {
  static const Kernels k{kBlock, pack_a, gemm_packed, dequant};
  return k;
}

}  // namespace rt::math::detail
