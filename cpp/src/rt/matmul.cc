// The two products the forward pass calls: fp32 linear layers spread over the
// pool in row chunks, and possibly quantized weights dequantized tile by tile.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hugepages.h"
#include "rt/kernels.h"
#include "rt/math.h"
#include "rt/pool.h"

namespace rt::math {
namespace {

constexpr int kRowChunk = 32;
// The one scratch buffer a thread dequantizes tiles into; kept for the
// thread's life and only ever grown.
detail::Scratch& dequant_scratch() {
  thread_local detail::Scratch buf;
  return buf;
}

// A's rows packed once per quantized product and shared read-only by every
// tile, so each tile only streams its own weights.
detail::Scratch& shared_pack_scratch() {
  thread_local detail::Scratch buf;
  return buf;
}

// Reading a weight outside its bytes would be silent corruption: refuse the
// shapes the dequantizers cannot walk.
void check_weight(const Weight& W) {
  if (W.rows < 0 || W.cols < 0) throw std::runtime_error("matmul_w: negative weight shape");
  switch (W.dtype) {
    case DType::F32:
      if (W.f32 == nullptr && W.rows > 0 && W.cols > 0)
        throw std::runtime_error("matmul_w: F32 weight without data");
      return;
    case DType::F16:
      break;
    case DType::I8:
      if (W.scale == nullptr && W.rows > 0)
        throw std::runtime_error("matmul_w: I8 weight without scales");
      break;
    case DType::Q4:
      if (W.cols % 32 != 0)
        throw std::runtime_error("matmul_w: Q4 weight column count " + std::to_string(W.cols) +
                                 " is not a multiple of 32");
      if (W.scale == nullptr && W.rows > 0)
        throw std::runtime_error("matmul_w: Q4 weight without scales");
      break;
    default:
      throw std::runtime_error("matmul_w: unknown weight kind");
  }
  if (W.raw == nullptr && W.rows > 0 && W.cols > 0)
    throw std::runtime_error("matmul_w: quantized weight without data");
}

}  // namespace

void detail::release_packed_rows() {
  // Small buffers are kept: every call would otherwise allocate again.
  constexpr size_t kKeep = size_t{1} << 18;  // floats (1 MiB)
  detail::Scratch& buf = shared_pack_scratch();
  if (buf.capacity() > kKeep) detail::Scratch().swap(buf);
}

void matmul(const float* X, const Linear& L, float* Y, int M) {
  detail::matmul_on(Pool::get(), X, L, Y, M);
}

void matmul_w(const float* X, const Weight& W, float* Y, int M, int threads) {
  detail::matmul_w_on(Pool::get(), X, W, Y, M, threads);
}

namespace detail {

void matmul_on(Pool& pool, const float* X, const Linear& L, float* Y, int M) {
  if (M <= 0) return;
  const int N = L.rows, K = L.cols;
  const int chunks = (M + kRowChunk - 1) / kRowChunk;
  pool.run(pool.threads(), chunks, [&](int, int t) {
    const int r0 = t * kRowChunk;
    const int m = M - r0 < kRowChunk ? M - r0 : kRowChunk;
    gemm_nt(X + static_cast<size_t>(r0) * K, L.weight, Y + static_cast<size_t>(r0) * N, m, N, K, K,
            K, N, 0.0f);
  });
  if (L.bias != nullptr && N > 0) {
    for (int i = 0; i < M; ++i) {
      float* y = Y + static_cast<size_t>(i) * N;
      for (int j = 0; j < N; ++j) y[j] += L.bias[j];
    }
  }
}

void matmul_w_on(Pool& pool, const float* X, const Weight& W, float* Y, int M, int threads) {
  check_weight(W);
  const int want = threads > 0 ? threads : pool.threads();
  if (M <= 0 || W.rows == 0) return;
  const int N = W.rows, K = W.cols;
  if (W.dtype == DType::F32) {
    gemm_nt(X, W.f32, Y, M, N, K, K, K, N, 0.0f);
    return;
  }
  const KernelTable& kern = active_table();
  const int tile = M < 256 ? 64 : 128;
  const int tiles = (N + tile - 1) / tile;
  if (detail::few_rows(kern, X, M, W, 0, 0, Y, N)) {
    // A few rows: each tile multiplies straight from its weight bytes.  An
    // item runs several kernel calls in a row where the weight is tall
    // enough to leave two items per thread, so that each call's prefetch of
    // the rows after it serves its own thread.
    const int width = kern.few_rows_width;
    const int rows =
        std::clamp(N / (2 * std::min(want, pool.threads())) / width * width, width, 4 * width);
    pool.run(want, (N + rows - 1) / rows, [&](int, int t) {
      const int r0 = t * rows;
      detail::few_rows(kern, X, M, W, r0, N - r0 < rows ? N - r0 : rows, Y, N);
    });
    return;
  }
  detail::Scratch& packed = shared_pack_scratch();
  const size_t need = detail::packed_size(kern, M, K);
  if (packed.size() < need) {
    // The old rows are not needed: free them before the larger buffer is
    // taken, so the two never count against the working memory together.
    detail::Scratch().swap(packed);
    vaduz::resize_huge(packed, need);
  }
  detail::pack_a(kern, X, K, M, K, packed.data());
  const float* Ap = packed.data();
  // When the packed rows fit in L2 they are read once per register tile of
  // weight rows anyway, so each such tile is dequantized just before use and
  // stays in L1; otherwise the whole weight tile is dequantized first and
  // serves every chunk of rows.  Either way each element's sum is the same.
  const int slice = need * sizeof(float) <= detail::l2_budget() ? kern.nr : tile;
  pool.run(want, tiles, [&](int, int t) {
    const int r0 = t * tile;
    const int n = N - r0 < tile ? N - r0 : tile;
    detail::Scratch& buf = dequant_scratch();
    const size_t size = static_cast<size_t>(tile) * K;
    if (buf.size() < size) buf.resize(size);
    for (int j0 = 0; j0 < n; j0 += slice) {
      const int nj = n - j0 < slice ? n - j0 : slice;
      detail::dequant(kern, W, r0 + j0, nj, buf.data());
      detail::gemm_packed(kern, Ap, M, K, buf.data(), K, nj, Y + r0 + j0, N, 0.0f);
    }
  });
}

}  // namespace detail
}  // namespace rt::math
