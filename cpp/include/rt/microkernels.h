// Every micro-kernel the instruction-set files supply, named op_shape__isa.
//
// A micro-kernel does one small, fixed-shape piece of work (a register
// tile, one packed block, one row); the loops around it, the cache budgets
// and the choice of kernel live in portable code (rt/registry.h).  Only
// registry.cc takes their addresses; everything else calls them through the
// kernel table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/model.h"

namespace rt::math {

// ---- Fine-tune head dot products --------------------------------------------

inline constexpr int kHeadRows = 4;  // feature rows per block
inline constexpr int kHeadOuts = 8;  // outputs per block

// x: four rows of 512 floats (a short block repeats a valid row);
// w: n_out weight rows of 512 floats, 1 <= n_out <= 8;
// out[r][k] = sum_j x[r][j] * w[k][j] for k < n_out; other entries untouched.
// Each instruction set has its own fixed summation order, the same wherever
// the row sits, so a row's result never depends on the rows around it.
using HeadDotFn = void (*)(const float* const* x, const float* const* w, int n_out,
                           float (*out)[kHeadOuts]);

void head_dot_4x8__scalar(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]);
void head_dot_4x8__avx2(const float* const* x, const float* const* w, int n_out,
                        float (*out)[kHeadOuts]);
void head_dot_4x8__avx512(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]);

namespace detail {

// ---- gemm_nt ------------------------------------------------------------------
//
// A is packed in blocks of `mr` rows, k-major: element (i, k) of a block at
// out[k * mr + i]; rows past the block's live rows are zero.

// Packs rows [0, rows) (rows <= mr) of A, row stride lda, K columns.
using PackBlockFn = void (*)(const float* A, size_t lda, int rows, int K, float* out);
// One register tile: C[i][j] = sum_k Ap[i][k] * B[j][k] + beta * C[i][j] for
// i < rows (<= mr) and j < cols (<= nr), each element one fma chain in
// increasing k from 0 (beta = 0, C not read) or beta * C.  `next`, when not
// null, is the first weight row of the tile to come; a kernel may prefetch
// it.
using GemmTileFn = void (*)(const float* ap, const float* b, size_t ldb, int K, float* c,
                            size_t ldc, int rows, int cols, float beta, const float* next);

void pack_a_1__scalar(const float* A, size_t lda, int rows, int K, float* out);
void gemm_tile_1x8__scalar(const float* ap, const float* b, size_t ldb, int K, float* c, size_t ldc,
                           int rows, int cols, float beta, const float* next);
void pack_a_16__avx2(const float* A, size_t lda, int rows, int K, float* out);
void gemm_tile_16x6__avx2(const float* ap, const float* b, size_t ldb, int K, float* c, size_t ldc,
                          int rows, int cols, float beta, const float* next);
void pack_a_32__avx512(const float* A, size_t lda, int rows, int K, float* out);
void gemm_tile_32x12__avx512(const float* ap, const float* b, size_t ldb, int K, float* c,
                             size_t ldc, int rows, int cols, float beta, const float* next);

// ---- Dequantizers, one weight row each ----------------------------------------

// Half-precision bits to floats.
using DequantF16Fn = void (*)(const uint8_t* row, size_t cols, float* out);
// Signed bytes times the row scale.
using DequantI8Fn = void (*)(const int8_t* row, float scale, size_t cols, float* out);
// 4-bit values with one (scale, offset) pair of halves per 32 columns;
// cols is a multiple of 32.  q * s is exact, so fused and plain q * s + m
// give the same float.
using DequantQ4Fn = void (*)(const uint8_t* row, const uint8_t* scales, size_t cols, float* out);

void dequant_f16_row__scalar(const uint8_t* row, size_t cols, float* out);
void dequant_i8_row__scalar(const int8_t* row, float scale, size_t cols, float* out);
void dequant_q4_row__scalar(const uint8_t* row, const uint8_t* scales, size_t cols, float* out);
void dequant_f16_row__avx2(const uint8_t* row, size_t cols, float* out);
void dequant_i8_row__avx2(const int8_t* row, float scale, size_t cols, float* out);
void dequant_q4_row__avx2(const uint8_t* row, const uint8_t* scales, size_t cols, float* out);
void dequant_f16_row__avx512(const uint8_t* row, size_t cols, float* out);
void dequant_i8_row__avx512(const int8_t* row, float scale, size_t cols, float* out);
void dequant_q4_row__avx512(const uint8_t* row, const uint8_t* scales, size_t cols, float* out);

// ---- Few-row products straight from quantized bytes ---------------------------
//
// Y[i][j] = sum_k X[i][k] * W[r0 + j][k] for i < M (1..4) and j < n (<= the
// kernel's width), X rows of W.cols floats, each weight decoded to exactly
// the float the dequantizers give and each sum one fma chain in k order.
// Only for F16 with an even column count, I8 with a multiple of 4 and Q4
// (the kernel reads whole 4-byte words of a row).
using FewRowsFn = void (*)(const float* X, int M, const Weight& W, int r0, int n, float* Y,
                           size_t ldy);

void few_rows_4x16__avx2(const float* X, int M, const Weight& W, int r0, int n, float* Y,
                         size_t ldy);
void few_rows_4x64__avx512(const float* X, int M, const Weight& W, int r0, int n, float* Y,
                           size_t ldy);

// A few-row kernel reads its n weight rows (row_bytes apart, from `raw`)
// one 64-byte window at a time across all of them: more streams than the
// hardware prefetchers follow, so the kernels ask for their lines ahead.
// Called at each window offset w0 (a multiple of 64), this fetches the line
// 128 bytes further along every row; over the last windows it fetches
// instead the first lines of the n rows after the tile (the tile a pool
// item takes next, as a rule) and, at the last window, their Q4 scales
// (`next_scales`, n * scale_bytes bytes; null for the other kinds).
// Prefetches never fault, so reaching past the end of the weight is
// harmless; addresses are formed as integers for the same reason.  Always
// inlined: GCC 12 counts a call whose only effect is prefetching as having
// no effect at all, and drops it.
__attribute__((always_inline)) inline void prefetch_few_rows(const uint8_t* raw, size_t row_bytes,
                                                             int n, size_t w0,
                                                             const uint8_t* next_scales,
                                                             size_t scale_bytes) {
  constexpr size_t kAhead = 128;
  const size_t at = w0 + kAhead;
  const uintptr_t base =
      reinterpret_cast<uintptr_t>(raw) +
      (at < row_bytes ? at : static_cast<size_t>(n) * row_bytes + at - row_bytes);
  for (int r = 0; r < n; ++r)
    __builtin_prefetch(reinterpret_cast<const void*>(base + static_cast<size_t>(r) * row_bytes));
  if (next_scales != nullptr && w0 + 64 >= row_bytes) {
    const uintptr_t sc = reinterpret_cast<uintptr_t>(next_scales);
    for (size_t b = 0; b < static_cast<size_t>(n) * scale_bytes; b += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(sc + b));
  }
}

}  // namespace detail
}  // namespace rt::math

namespace rt::detail {

// ---- Attention, activations and row operations (rt/attention.h) ---------------

void attn_scores_1x1__scalar(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                             float* s);
void softmax_rows__scalar(float* s, size_t ldk, int m, int n, float* sums);
void attend_1x64__scalar(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                         const float* sums, float* out, size_t ldo);
void transpose_keys_1x1__scalar(const float* proj, size_t ldp, const int32_t* rows, int n,
                                size_t ldk, float* kt);
void rms_norm_heads_8x64__scalar(const float* const* src, float* const* dst, int count,
                                 const float* g);

void attn_scores_4x16__avx2(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                            float* s);
void softmax_rows__avx2(float* s, size_t ldk, int m, int n, float* sums);
void attend_2x32__avx2(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                       const float* sums, float* out, size_t ldo);
void silu_mul_8__avx2(float* a, const float* b, size_t n);
void gate_8__avx2(const float* o, const float* g, float* out, size_t n);

void attn_scores_4x32__avx512(const float* q, size_t ldq, int m, const float* kt, size_t ldk,
                              float* s);
void softmax_rows__avx512(float* s, size_t ldk, int m, int n, float* sums);
void attend_4x64__avx512(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                         const float* sums, float* out, size_t ldo);
void silu_mul_16__avx512(float* a, const float* b, size_t n);
void gate_16__avx512(const float* o, const float* g, float* out, size_t n);
void transpose_keys_16x16__avx512(const float* proj, size_t ldp, const int32_t* rows, int n,
                                  size_t ldk, float* kt);
void rms_norm_rows_16__avx512(const float* x, size_t ldx, const float* g, float* y, size_t ldy,
                              int rows, int n);
void rms_norm_heads_16x64__avx512(const float* const* src, float* const* dst, int count,
                                  const float* g);

}  // namespace rt::detail
