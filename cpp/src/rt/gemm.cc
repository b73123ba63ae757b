// gemm_nt: the blocking shared by every instruction set, and the portable
// scalar kernels that define the results the vector kernels must reproduce.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rt/kernels.h"
#include "rt/math.h"

namespace rt::math {
namespace detail {
namespace {

void pack_a_scalar(const float* A, int lda, int m, int K, float* out) {
  if (K <= 0) return;  // A may then be an empty (null) buffer
  for (int i = 0; i < m; ++i)
    std::memcpy(out + static_cast<size_t>(i) * K, A + static_cast<size_t>(i) * lda,
                sizeof(float) * static_cast<size_t>(K));
}

// The reference order: one fma chain per element, k increasing.
void gemm_packed_scalar(const float* Ap, int m, int K, const float* B, int ldb, int N, float* C,
                        int ldc, float beta) {
  for (int i = 0; i < m; ++i) {
    const float* a = Ap + static_cast<size_t>(i) * K;
    float* c = C + static_cast<size_t>(i) * ldc;
    for (int j = 0; j < N; ++j) {
      const float* b = B + static_cast<size_t>(j) * ldb;
      float acc = beta == 0.0f ? 0.0f : beta * c[j];
      for (int k = 0; k < K; ++k) acc = std::fma(a[k], b[k], acc);
      c[j] = acc;
    }
  }
}

void dequant_scalar(const Weight& W, int r0, int n, float* out);

}  // namespace

const Kernels& kernels_scalar() {
  static const Kernels k{1, 0, pack_a_scalar, gemm_packed_scalar, dequant_scalar, nullptr};
  return k;
}

namespace {

void dequant_scalar(const Weight& W, int r0, int n, float* out) {
  const size_t cols = static_cast<size_t>(W.cols);
  if (cols == 0) return;
  for (int r = r0; r < r0 + n; ++r, out += cols) {
    switch (W.dtype) {
      case DType::F32:
        std::memcpy(out, W.f32 + r * cols, sizeof(float) * cols);
        break;
      case DType::F16: {
        const uint8_t* row = W.raw + r * cols * 2;
        for (size_t j = 0; j < cols; ++j) {
          uint16_t h;
          std::memcpy(&h, row + 2 * j, 2);
          out[j] = half_to_float(h);
        }
        break;
      }
      case DType::I8: {
        const int8_t* row = reinterpret_cast<const int8_t*>(W.raw) + r * cols;
        float s;
        std::memcpy(&s, W.scale + 4 * static_cast<size_t>(r), 4);
        for (size_t j = 0; j < cols; ++j) out[j] = static_cast<float>(row[j]) * s;
        break;
      }
      case DType::Q4: {
        const uint8_t* row = W.raw + r * (cols / 2);
        const uint8_t* sc = W.scale + r * (cols / 32) * 4;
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
        break;
      }
    }
  }
}

// Rows of A packed per gemm_nt call: enough that one chunk of packed A stays
// in the L2 cache while every column tile of B passes over it.
int chunk_rows(const Kernels& k, int K) {
  int rows = K > 0 ? (384 * 1024 / 4) / K : 4096;
  rows -= rows % k.block_rows;
  return rows < k.block_rows ? k.block_rows : rows;
}

Scratch& pack_scratch() {
  thread_local Scratch buf;
  return buf;
}

void gemm_nt_with(const Kernels& kern, const float* A, const float* B, float* C, int M, int N,
                  int K, int lda, int ldb, int ldc, float beta) {
  if (M <= 0 || N <= 0) return;
  if (K < 0) K = 0;
  const int chunk = chunk_rows(kern, K);
  Scratch& buf = pack_scratch();
  const size_t need = kern.packed_size(M < chunk ? M : chunk, K);
  if (buf.size() < need) buf.resize(need);
  for (int i0 = 0; i0 < M; i0 += chunk) {
    const int m = M - i0 < chunk ? M - i0 : chunk;
    kern.pack_a(A + static_cast<size_t>(i0) * lda, lda, m, K, buf.data());
    kern.gemm_packed(buf.data(), m, K, B, ldb, N, C + static_cast<size_t>(i0) * ldc, ldc, beta);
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
  detail::gemm_nt_with(detail::active_kernels(), A, B, C, M, N, K, lda, ldb, ldc, beta);
}

void gemm_nt_isa(Isa isa, const float* A, const float* B, float* C, int M, int N, int K, int lda,
                 int ldb, int ldc, float beta) {
  if (!isa_supported(isa)) throw std::runtime_error("instruction set not supported by this CPU");
  detail::gemm_nt_with(detail::kernels_for(isa), A, B, C, M, N, K, lda, ldb, ldc, beta);
}

void dequantize_rows(Isa isa, const Weight& W, int r0, int n, float* out) {
  if (!isa_supported(isa)) throw std::runtime_error("instruction set not supported by this CPU");
  detail::kernels_for(isa).dequant(W, r0, n, out);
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
