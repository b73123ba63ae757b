// StdRng091: seeding, the portable ChaCha12 kernels and kernel dispatch.
#include "graph/rng.h"

#include <cstring>

#include "graph/chacha.h"
#include "graph/chacha_lanes.h"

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
