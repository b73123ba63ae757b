// The per-instruction-set kernel table behind rt::math (internal).
//
// Each set provides the same routines; cpu.cc picks one table at run
// time from the CPU's features.  All of them keep the summation order
// described in rt/math.h, so the tables are interchangeable bit for bit.
#pragma once

#include <cstdlib>
#include <new>
#include <vector>

#include "rt/math.h"
#include "rt/model.h"
#include "rt/pool.h"

namespace rt::math::detail {

struct Kernels {
  // Rows per packed block of A (the vector width the kernel runs across).
  int block_rows;
  // Weight rows per register tile (0: no tiling to speak of).
  int tile_cols;
  // Packs rows [0, m) of A (row stride lda, K columns) into `out`, which
  // holds packed_size(m, K) floats.  Rows past m in the last block are zero.
  void (*pack_a)(const float* A, int lda, int m, int K, float* out);
  // C[i][j] = sum_k Ap[i][k] * B[j][k] + beta * C[i][j] for i < m, j < N,
  // with Ap packed by pack_a above.
  void (*gemm_packed)(const float* Ap, int m, int K, const float* B, int ldb, int N, float* C,
                      int ldc, float beta);
  // Rows [r0, r0 + n) of W as floats, row-major, into out (n x W.cols).
  void (*dequant)(const Weight& W, int r0, int n, float* out);
  // Optional: Y[i][r0 + j] = sum_k X[i][k] * W[r0 + j][k] for i < M <= 4,
  // j < n, reading W's bytes directly (no scratch).  For batches of a few
  // rows the product is bound by reading the weight; this skips the float
  // copy.  Returns false (doing nothing) for a weight or M it does not
  // handle; with n = 0 it only answers that question.
  bool (*few_rows)(const float* X, int M, const Weight& W, int r0, int n, float* Y, int ldy);

  size_t packed_size(int m, int K) const {
    size_t blocks = (static_cast<size_t>(m) + block_rows - 1) / block_rows;
    return blocks * block_rows * static_cast<size_t>(K);
  }
};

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
void matmul_w_on(Pool& pool, const float* X, const Weight& W, float* Y, int M);

// Frees the calling thread's copy of packed activation rows if a large batch
// left it big (matmul_w keeps it between calls so the products of one pass
// reuse it; a pass releases it at its end like its other working buffers).
void release_packed_rows();

const Kernels& kernels_scalar();
const Kernels& kernels_avx2();    // only if isa_supported(Isa::avx2)
const Kernels& kernels_avx512();  // only if isa_supported(Isa::avx512)
const Kernels& kernels_for(Isa isa);
const Kernels& active_kernels();

}  // namespace rt::math::detail
