// The matrix products' internals: the portable loops around the gemm
// micro-kernels of a kernel table (rt/registry.h) and their scratch.
//
// Every table keeps the summation order described in rt/math.h, so the
// tables are interchangeable bit for bit.
#pragma once

#include <cstdlib>
#include <new>
#include <vector>

#include "rt/math.h"
#include "rt/model.h"
#include "rt/pool.h"
#include "rt/registry.h"

namespace rt::math::detail {

// The portable loops around the micro-kernels of a kernel table.

// Floats of a packed copy of m rows of K columns (whole blocks of t.mr).
inline size_t packed_size(const KernelTable& t, int m, int K) {
  const size_t blocks = (static_cast<size_t>(m) + t.mr - 1) / t.mr;
  return blocks * t.mr * static_cast<size_t>(K);
}
// Packs rows [0, m) of A (row stride lda, K columns) into `out`, which holds
// packed_size(m, K) floats.  Rows past m in the last block are zero.
void pack_a(const KernelTable& t, const float* A, int lda, int m, int K, float* out);
// C[i][j] = sum_k Ap[i][k] * B[j][k] + beta * C[i][j] for i < m, j < N, with
// Ap packed by pack_a: blocks that fit the L2 budget, tiles of nr weight rows.
void gemm_packed(const KernelTable& t, const float* Ap, int m, int K, const float* B, int ldb,
                 int N, float* C, int ldc, float beta);
// Rows [r0, r0 + n) of W as floats, row-major, into out (n x W.cols).
void dequant(const KernelTable& t, const Weight& W, int r0, int n, float* out);
// Y[i][r0 + j] = sum_k X[i][k] * W[r0 + j][k] for i < M, j < n, straight
// from W's bytes when the table has a few-row kernel for W and M.  Returns
// false (doing nothing) otherwise; with n = 0 it only answers that question.
bool few_rows(const KernelTable& t, const float* X, int M, const Weight& W, int r0, int n, float* Y,
              int ldy);

// Scratch buffers start on a cache line so packed rows never straddle two.
template <class T>
struct CacheAligned {
  using value_type = T;
  CacheAligned() = default;
  template <class U>
  CacheAligned(const CacheAligned<U>&) {}
  T* allocate(size_t n) {
    void* p = std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const CacheAligned&, const CacheAligned&) { return true; }
};
using Scratch = std::vector<float, CacheAligned<float>>;

// matmul and matmul_w on a given pool (benchmarks use a private one-thread
// pool to measure the single-thread cost of exactly the same code).
void matmul_on(Pool& pool, const float* X, const Linear& L, float* Y, int M);
void matmul_w_on(Pool& pool, const float* X, const Weight& W, float* Y, int M, int threads = 0);

// Frees the calling thread's copy of packed activation rows if a large batch
// left it big (matmul_w keeps it between calls so the products of one pass
// reuse it; a pass releases it at its end like its other working buffers).
void release_packed_rows();

}  // namespace rt::math::detail
