// The lane-parallel ChaCha12 kernel body, compiled once per instruction set
// (portable SSE2, AVX2, AVX-512VL).  Lane b of every vector holds the state
// of block counter + b, so the twelve rounds run once for all four blocks and
// the result is transposed into consecutive blocks.  Include only from the
// kernel translation units; it defines a function in an anonymous namespace.
#pragma once

#include <cstdint>
#include <cstring>

namespace {

typedef uint32_t U32x4 __attribute__((vector_size(16)));

template <int R>
inline U32x4 rotl(U32x4 x) {
  return (x << R) | (x >> (32 - R));
}

#define VADUZ_CHACHA_QR(a, b, c, d) \
  a += b;                           \
  d ^= a;                           \
  d = rotl<16>(d);                  \
  c += d;                           \
  b ^= c;                           \
  b = rotl<12>(b);                  \
  a += b;                           \
  d ^= a;                           \
  d = rotl<8>(d);                   \
  c += d;                           \
  b ^= c;                           \
  b = rotl<7>(b);

inline void chacha12_lanes(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  U32x4 in[16];
  const uint32_t consts[4] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  for (int i = 0; i < 4; ++i) in[i] = U32x4{} + consts[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = U32x4{} + key[i];
  U32x4 lo, hi;
  for (int b = 0; b < 4; ++b) {
    uint64_t c = counter + static_cast<uint64_t>(b);
    lo[b] = static_cast<uint32_t>(c);
    hi[b] = static_cast<uint32_t>(c >> 32);
  }
  in[12] = lo;
  in[13] = hi;
  in[14] = U32x4{};
  in[15] = U32x4{};

  U32x4 x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
  U32x4 x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];
  U32x4 x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11];
  U32x4 x12 = in[12], x13 = in[13], x14 = in[14], x15 = in[15];
  for (int r = 0; r < 6; ++r) {
    VADUZ_CHACHA_QR(x0, x4, x8, x12)
    VADUZ_CHACHA_QR(x1, x5, x9, x13)
    VADUZ_CHACHA_QR(x2, x6, x10, x14)
    VADUZ_CHACHA_QR(x3, x7, x11, x15)
    VADUZ_CHACHA_QR(x0, x5, x10, x15)
    VADUZ_CHACHA_QR(x1, x6, x11, x12)
    VADUZ_CHACHA_QR(x2, x7, x8, x13)
    VADUZ_CHACHA_QR(x3, x4, x9, x14)
  }
  U32x4 x[16] = {x0 + in[0],   x1 + in[1],   x2 + in[2],   x3 + in[3],  x4 + in[4],   x5 + in[5],
                 x6 + in[6],   x7 + in[7],   x8 + in[8],   x9 + in[9],  x10 + in[10], x11 + in[11],
                 x12 + in[12], x13 + in[13], x14 + in[14], x15 + in[15]};
  // Transpose each group of four words so that block b's words land
  // consecutively: out[16 * b + i] is lane b of x[i].
  for (int g = 0; g < 4; ++g) {
    U32x4 a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    U32x4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    U32x4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    U32x4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    U32x4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    U32x4 r[4] = {__builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5),
                  __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7),
                  __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5),
                  __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7)};
    for (int blk = 0; blk < 4; ++blk) std::memcpy(out + 16 * blk + 4 * g, &r[blk], sizeof(U32x4));
  }
}

#undef VADUZ_CHACHA_QR

}  // namespace
