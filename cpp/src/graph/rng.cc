// StdRng091: seeding, the portable ChaCha12 kernels and kernel dispatch.
#include "graph/rng.h"

#include <cstring>

#include "graph/chacha.h"

namespace relrng {

namespace detail {

namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = rotl32(d, 16);
  c += d;
  b ^= c;
  b = rotl32(b, 12);
  a += b;
  d ^= a;
  d = rotl32(d, 8);
  c += d;
  b ^= c;
  b = rotl32(b, 7);
}

void chacha12_block(const uint32_t key[8], uint64_t counter, uint32_t out[16]) {
  uint32_t in[16] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = 0;
  in[15] = 0;
  uint32_t x[16];
  std::memcpy(x, in, sizeof(x));
  for (int r = 0; r < 6; ++r) {  // 12 rounds = 6 column + diagonal pairs
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// The four blocks side by side: lane b of every vector holds the state of
// block counter + b, so each round runs once for all four blocks (SSE2, part
// of the x86-64 baseline), and a 4x4 transpose per word group puts the
// blocks in stream order.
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

void chacha12_blocks4_scalar(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  for (uint64_t b = 0; b < 4; ++b) chacha12_block(key, counter + b, out + 16 * b);
}

void chacha12_blocks4_vec(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  chacha12_lanes(key, counter, out);
}

const ChaChaKernel* chacha12_kernels(int* count) {
  // Built once: the list depends only on the CPU.
  struct Table {
    ChaChaKernel k[4];
    int n = 0;
  };
  static const Table table = [] {
    Table t;
    t.k[t.n++] = {"scalar", chacha12_blocks4_scalar};
    t.k[t.n++] = {"vec", chacha12_blocks4_vec};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) t.k[t.n++] = {"avx2", chacha12_blocks4__avx2};
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx2"))
      t.k[t.n++] = {"avx512", chacha12_blocks4__avx512};
    return t;
  }();
  *count = table.n;
  return table.k;
}

ChaChaBlocks4 chacha12_best() {
  static const ChaChaBlocks4 best = [] {
    int n = 0;
    const ChaChaKernel* k = chacha12_kernels(&n);
    return k[n - 1].fn;
  }();
  return best;
}

}  // namespace detail

StdRng091::StdRng091(uint64_t seed) : key{}, buffer{}, counter(0), index(kBufferWords) {
  // PCG32 expansion of the seed into 32 key bytes; the state advances before
  // each output.  The key bytes are the little-endian bytes of the outputs and
  // ChaCha reads its key little-endian, so key word i is output i.
  uint64_t state = seed;
  for (int i = 0; i < 8; ++i) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    unsigned r = static_cast<unsigned>(state >> 59);
    key[i] = (x >> r) | (x << ((32 - r) & 31));
  }
}

void StdRng091::refill() {
  detail::chacha12_best()(key, counter, buffer);
  counter += 4;
}

uint64_t first_u64(uint64_t seed) {
  StdRng091 rng(seed);
  rng.refill();
  return uint64_t{rng.buffer[0]} | (uint64_t{rng.buffer[1]} << 32);
}

}  // namespace relrng
