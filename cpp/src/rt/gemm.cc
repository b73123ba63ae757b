// gemm_nt: the one blocking loop every instruction set runs, the dequantizer
// loop, and the scalar micro-kernels that define the results the vector
// kernels must reproduce.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rt/kernels.h"
#include "rt/math.h"
#include "rt/registry.h"

namespace rt::math {
namespace detail {

// ---- Scalar micro-kernels: the reference order every vector kernel keeps ----

void pack_a_1__scalar(const float* A, size_t, int rows, int K, float* out) {
  if (K <= 0) return;  // A may then be an empty (null) buffer
  if (rows > 0) {
    std::memcpy(out, A, sizeof(float) * static_cast<size_t>(K));
  } else {
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(K));
  }
}

// One fma chain per element, k increasing.
void gemm_tile_1x8__scalar(const float* ap, const float* b, size_t ldb, int K, float* c, size_t,
                           int rows, int cols, float beta, const float*) {
  if (rows < 1) return;
  for (int j = 0; j < cols; ++j) {
    const float* bj = b + static_cast<size_t>(j) * ldb;
    float acc = beta == 0.0f ? 0.0f : beta * c[j];
    for (int k = 0; k < K; ++k) acc = std::fma(ap[k], bj[k], acc);
    c[j] = acc;
  }
}

void dequant_f16_row__scalar(const uint8_t* row, size_t cols, float* out) {
  for (size_t j = 0; j < cols; ++j) {
    uint16_t h;
    std::memcpy(&h, row + 2 * j, 2);
    out[j] = half_to_float(h);
  }
}

void dequant_i8_row__scalar(const int8_t* row, float s, size_t cols, float* out) {
  for (size_t j = 0; j < cols; ++j) out[j] = static_cast<float>(row[j]) * s;
}

void dequant_q4_row__scalar(const uint8_t* row, const uint8_t* sc, size_t cols, float* out) {
  for (size_t g = 0; g < cols / 32; ++g) {
    uint16_t hs, hm;
    std::memcpy(&hs, sc + 4 * g, 2);
    std::memcpy(&hm, sc + 4 * g + 2, 2);
    const float s = half_to_float(hs), m = half_to_float(hm);
    for (int l = 0; l < 16; ++l) {
      const uint8_t byte = row[16 * g + l];
      // q * s is exact (4-bit times 11-bit significand), so this equals
      // the fused form the vector paths use.
      out[32 * g + 2 * l] = static_cast<float>(byte & 0x0F) * s + m;
      out[32 * g + 2 * l + 1] = static_cast<float>(byte >> 4) * s + m;
    }
  }
}

// ---- The portable loops ------------------------------------------------------

void pack_a(const KernelTable& t, const float* A, int lda, int m, int K, float* out) {
  const size_t block = static_cast<size_t>(t.mr) * static_cast<size_t>(K > 0 ? K : 0);
  for (int i0 = 0; i0 < m; i0 += t.mr, out += block) {
    const int rows = m - i0 < t.mr ? m - i0 : t.mr;
    t.pack_block(A + static_cast<size_t>(i0) * lda, static_cast<size_t>(lda), rows, K, out);
  }
}

namespace {

// Weight rows of one register tile.  A tile reads its rows side by side, so
// when they lie a multiple of 4 KiB apart (one way of a 64-set L1, as for
// K = 1024 or 2048) they all fall into one L1 set.  More than 8 of them,
// plus the packed rows streaming through, overflow that set and every row
// is fetched again every few k steps; a narrower tile keeps them resident.
int tile_cols(const KernelTable& t, int ldb) {
  constexpr size_t kWayBytes = 4096;
  constexpr int kRowsPerSet = 8;
  const bool one_set = static_cast<size_t>(ldb) * sizeof(float) % kWayBytes == 0;
  return one_set && t.nr > kRowsPerSet ? kRowsPerSet : t.nr;
}

}  // namespace

void gemm_packed(const KernelTable& t, const float* Ap, int m, int K, const float* B, int ldb,
                 int N, float* C, int ldc, float beta) {
  const int nr = tile_cols(t, ldb);
  const int blocks = (m + t.mr - 1) / t.mr;
  const size_t block_floats = static_cast<size_t>(t.mr) * static_cast<size_t>(K);
  // Blocks of packed A that stay in L2 while all of B's tiles pass over them.
  int chunk = K > 0 ? static_cast<int>(l2_budget() / sizeof(float) / block_floats) : blocks;
  if (chunk < 1) chunk = 1;
  for (int b0 = 0; b0 < blocks; b0 += chunk) {
    const int b1 = b0 + chunk < blocks ? b0 + chunk : blocks;
    for (int j0 = 0; j0 < N; j0 += nr) {
      const int cols = N - j0 < nr ? N - j0 : nr;
      for (int bi = b0; bi < b1; ++bi) {
        const int rows = m - bi * t.mr < t.mr ? m - bi * t.mr : t.mr;
        // The first block of a tile names the next tile's rows, so a kernel
        // can fetch them while it computes.
        const float* next =
            bi == b0 && j0 + 2 * nr <= N ? B + static_cast<size_t>(j0 + nr) * ldb : nullptr;
        t.gemm_tile(Ap + bi * block_floats, B + static_cast<size_t>(j0) * ldb,
                    static_cast<size_t>(ldb), K, C + static_cast<size_t>(bi) * t.mr * ldc + j0,
                    static_cast<size_t>(ldc), rows, cols, beta, next);
      }
    }
  }
}

void dequant(const KernelTable& t, const Weight& W, int r0, int n, float* out) {
  const size_t cols = static_cast<size_t>(W.cols);
  if (cols == 0) return;
  for (size_t r = static_cast<size_t>(r0); r < static_cast<size_t>(r0 + n); ++r, out += cols) {
    switch (W.dtype) {
      case DType::F32:
        std::memcpy(out, W.f32 + r * cols, sizeof(float) * cols);
        break;
      case DType::F16:
        t.dequant_f16(W.raw + r * cols * 2, cols, out);
        break;
      case DType::I8: {
        float s;
        std::memcpy(&s, W.scale + 4 * r, 4);
        t.dequant_i8(reinterpret_cast<const int8_t*>(W.raw) + r * cols, s, cols, out);
        break;
      }
      case DType::Q4:
        t.dequant_q4(W.raw + r * (cols / 2), W.scale + r * (cols / 32) * 4, cols, out);
        break;
    }
  }
}

bool few_rows(const KernelTable& t, const float* X, int M, const Weight& W, int r0, int n, float* Y,
              int ldy) {
  if (t.few_rows == nullptr || M < 1 || M > t.few_rows_max_m || W.cols <= 0) return false;
  // The kernels read whole 4-byte words of a row, each decoding to whole weights.
  const bool fits = (W.dtype == DType::Q4 && W.cols % 32 == 0) ||
                    (W.dtype == DType::I8 && W.cols % 4 == 0) ||
                    (W.dtype == DType::F16 && W.cols % 2 == 0);
  if (!fits) return false;
  for (int j0 = 0; j0 < n; j0 += t.few_rows_width) {
    const int nj = n - j0 < t.few_rows_width ? n - j0 : t.few_rows_width;
    t.few_rows(X, M, W, r0 + j0, nj, Y + r0 + j0, static_cast<size_t>(ldy));
  }
  return true;
}

namespace {

// Rows of A packed per gemm_nt call: enough that one chunk of packed A stays
// in the L2 budget while every column tile of B passes over it.
int chunk_rows(const KernelTable& t, int K) {
  int rows = K > 0 ? static_cast<int>(l2_budget() / sizeof(float) / static_cast<size_t>(K)) : 4096;
  rows -= rows % t.mr;
  return rows < t.mr ? t.mr : rows;
}

Scratch& pack_scratch() {
  thread_local Scratch buf;
  return buf;
}

void gemm_nt_with(const KernelTable& t, const float* A, const float* B, float* C, int M, int N,
                  int K, int lda, int ldb, int ldc, float beta) {
  if (M <= 0 || N <= 0) return;
  if (K < 0) K = 0;
  const int chunk = chunk_rows(t, K);
  Scratch& buf = pack_scratch();
  const size_t need = packed_size(t, M < chunk ? M : chunk, K);
  if (buf.size() < need) buf.resize(need);
  for (int i0 = 0; i0 < M; i0 += chunk) {
    const int m = M - i0 < chunk ? M - i0 : chunk;
    pack_a(t, A + static_cast<size_t>(i0) * lda, lda, m, K, buf.data());
    gemm_packed(t, buf.data(), m, K, B, ldb, N, C + static_cast<size_t>(i0) * ldc, ldc, beta);
  }
}

}  // namespace
}  // namespace detail

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    // Infinity, or NaN with its payload kept and the quiet bit set.
    bits = sign | 0x7F800000u | (mant << 13) | (mant ? 0x00400000u : 0u);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise; every half subnormal is a normal float.
    int e = 113;
    while (!(mant & 0x400)) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3FF) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void gemm_nt(const float* A, const float* B, float* C, int M, int N, int K, int lda, int ldb,
             int ldc, float beta) {
  detail::gemm_nt_with(active_table(), A, B, C, M, N, K, lda, ldb, ldc, beta);
}

void gemm_nt_isa(Isa isa, const float* A, const float* B, float* C, int M, int N, int K, int lda,
                 int ldb, int ldc, float beta) {
  if (!isa_supported(isa)) throw std::runtime_error("instruction set not supported by this CPU");
  detail::gemm_nt_with(kernel_table(isa), A, B, C, M, N, K, lda, ldb, ldc, beta);
}

void dequantize_rows(Isa isa, const Weight& W, int r0, int n, float* out) {
  if (!isa_supported(isa)) throw std::runtime_error("instruction set not supported by this CPU");
  detail::dequant(kernel_table(isa), W, r0, n, out);
}

}  // namespace rt::math

namespace rt::detail {

float bf16_round(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  u += 0x7FFFu + ((u >> 16) & 1u);
  u &= 0xFFFF0000u;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}

}  // namespace rt::detail
