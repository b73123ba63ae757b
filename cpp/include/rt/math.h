// Matrix kernels: every matrix product of the forward pass goes through here.
//
// All matrices are row-major.  A weight has one row per output and one column
// per input, so a batch X (M x K) times a weight W (N x K) is X * W^T: the "nt".
//
// Summation order.  Every output element is computed as one chain of fused
// multiply-adds in increasing k, starting from 0 (beta = 0) or beta * C:
//   acc = init; for k in 0..K-1: acc = fma(A[i][k], B[j][k], acc)
// No kernel reorders this chain, so an element's value does not depend on the
// instruction set, its place in a register block, the row chunk or weight
// tile it falls in, the thread that computed it, or M.  A row gives the same
// bits alone or inside any batch, on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/model.h"

namespace rt::math {

// C[i][j] = sum_k A[i][k] * B[j][k] + beta * C[i][j] for i < M, j < N.
// With beta = 0, C is overwritten and never read.  M <= 0 or N <= 0 does
// nothing; K <= 0 leaves beta * C (zeros for beta = 0).  Single-threaded;
// allocates only on first use or growth of its per-thread packing scratch.
void gemm_nt(const float* A, const float* B, float* C, int M, int N, int K, int lda, int ldb,
             int ldc, float beta);

// Y (M x L.rows) = X (M x L.cols) * L.weight^T + L.bias, on all pool threads
// in row chunks of 32.
void matmul(const float* X, const Linear& L, float* Y, int M);

// Y (M x W.rows) = X (M x W.cols) * W^T, W dequantized from its kind.  F32
// runs on the calling thread; the other kinds dequantize tiles of 64 weight
// rows (128 when M >= 256) on `threads` pool threads (0: all of them).
// Throws std::runtime_error for a weight the kernels cannot read (see
// matmul.cc).
void matmul_w(const float* X, const Weight& W, float* Y, int M, int threads = 0);

// Instruction sets with a kernel of their own.  Order matters: a higher value
// is a wider set and implies the lower ones are usable.
enum class Isa : int { scalar = 0, avx2 = 1, avx512 = 2 };

const char* isa_name(Isa isa);  // "scalar", "avx2", "avx512"
// Whether this CPU (and OS) can run the kernels of `isa`.
bool isa_supported(Isa isa);
// The set every kernel user runs (products, attention, heads, the graph
// sampler's ChaCha kernels): the widest supported one unless overridden by
// use_isa().  The same value as vaduz::cpu::active_level() (common/isa.h).
Isa active_isa();
// Routes every kernel user through `isa` (tests and benchmarks compare the
// paths this way).  Throws std::runtime_error if the CPU lacks it.  Not to be
// called while products run on other threads.
void use_isa(Isa isa);

// gemm_nt on one given path, bypassing the dispatch.
void gemm_nt_isa(Isa isa, const float* A, const float* B, float* C, int M, int N, int K, int lda,
                 int ldb, int ldc, float beta);

// Dequantizes weight rows [r0, r0 + n) of W into out (n x W.cols floats,
// row-major) on the given path.  For F32 it copies.
void dequantize_rows(Isa isa, const Weight& W, int r0, int n, float* out);

// IEEE half-precision bits to float, exactly (subnormals, infinities; NaN
// comes out quiet, as the hardware conversion gives it).
float half_to_float(uint16_t h);

}  // namespace rt::math

namespace rt::detail {

// Rounds to bfloat16 precision: nearest, ties to even, on the bit pattern
// (no special case for NaN or infinity).
float bf16_round(float x);

}  // namespace rt::detail
