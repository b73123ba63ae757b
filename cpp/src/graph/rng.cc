// StdRng091: seeding, refills, the portable ChaCha12 kernels and kernel
// dispatch.
#include "graph/rng.h"

#include <algorithm>
#include <cstring>

#include "common/isa.h"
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

void chacha12_blocks16_vec(const uint32_t key[8], uint64_t counter, uint32_t out[256]) {
  for (uint64_t g = 0; g < 4; ++g) chacha12_lanes(key, counter + 4 * g, out + 64 * g);
}

void chacha_seed_key(uint64_t seed, uint32_t key[8]) {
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

void chacha12_first_u64_x1_scalar(const uint64_t* seeds, uint64_t* out) {
  uint32_t key[8], block[16];
  chacha_seed_key(seeds[0], key);
  chacha12_block(key, 0, block);
  out[0] = uint64_t{block[0]} | (uint64_t{block[1]} << 32);
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace {

using vaduz::cpu::Level;

constexpr ChaChaKernels kScalar = {Level::scalar,
                                   "scalar",
                                   chacha12_blocks4_vec,
                                   chacha12_blocks16_vec,
                                   chacha12_first_u64_x1_scalar,
                                   1};
constexpr ChaChaKernels kAvx2 = {Level::avx2,
                                 "avx2",
                                 chacha12_blocks4__avx2,
                                 chacha12_blocks16__avx2,
                                 chacha12_first_u64_x8__avx2,
                                 8};
constexpr ChaChaKernels kAvx512 = {Level::avx512,
                                   "avx512",
                                   chacha12_blocks4__avx512,
                                   chacha12_blocks16__avx512,
                                   chacha12_first_u64_x16__avx512,
                                   16};

}  // namespace

const ChaChaKernels& chacha_kernels_for(Level isa) {
  switch (isa) {
    case Level::avx512:
      return kAvx512;
    case Level::avx2:
      return kAvx2;
    case Level::scalar:
      break;
  }
  return kScalar;
}

// No slot of its own: the shared level is the only switch, so a test or
// benchmark that picks a level for the runtime picks it here too.  The level
// is always one of the three (use_level refuses any other), so a plain index
// does on every refill.
const ChaChaKernels& chacha_active() {
  static constexpr const ChaChaKernels* kByLevel[] = {&kScalar, &kAvx2, &kAvx512};
  return *kByLevel[static_cast<int>(vaduz::cpu::active_level())];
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
    if (vaduz::cpu::level_supported(Level::avx2)) t.k[t.n++] = {"avx2", chacha12_blocks4__avx2};
    if (vaduz::cpu::level_supported(Level::avx512))
      t.k[t.n++] = {"avx512", chacha12_blocks4__avx512};
    return t;
  }();
  *count = table.n;
  return table.k;
}

}  // namespace detail

StdRng091::StdRng091(uint64_t seed)
    : key{}, buffer{}, counter(0), index(kBufferWords), ahead_pos(kAheadWords), ahead{} {
  detail::chacha_seed_key(seed, key);
}

void StdRng091::refill() {
  if (ahead_pos < kAheadWords) {
    std::memcpy(buffer, ahead + ahead_pos, sizeof(buffer));
    ahead_pos += kBufferWords;
  } else if (counter == 0) {
    // A fresh generator: many draw only a few words, so the first refill
    // makes just the four blocks it needs.
    detail::chacha_active().blocks4(key, counter, buffer);
  } else {
    // It keeps drawing: sixteen blocks in one pass, four now, twelve ahead.
    detail::chacha_active().blocks16(key, counter, ahead);
    std::memcpy(buffer, ahead, sizeof(buffer));
    ahead_pos = kBufferWords;
  }
  counter += 4;
}

void StdRng091::fill_u32(uint32_t* out, size_t n) {
  constexpr size_t kGroup = kAheadWords;  // sixteen blocks
  while (n > 0) {
    if (index >= kBufferWords) {
      if (ahead_pos >= kAheadWords && n >= kGroup) {
        // Whole sixteen-block groups go straight to the caller.  The state
        // then is what four refills per group would leave: `buffer` holds
        // the last four blocks, all read.
        const detail::ChaChaKernels& k = detail::chacha_active();
        for (; n >= kGroup; n -= kGroup, out += kGroup) {
          k.blocks16(key, counter, out);
          counter += 16;
        }
        std::memcpy(buffer, out - kBufferWords, sizeof(buffer));
        continue;
      }
      refill();
      index = 0;
    }
    const size_t take = std::min(n, static_cast<size_t>(kBufferWords - index));
    std::memcpy(out, buffer + index, take * sizeof(uint32_t));
    index += static_cast<int32_t>(take);
    out += take;
    n -= take;
  }
}

uint64_t first_u64(uint64_t seed) {
  uint64_t out;
  detail::chacha12_first_u64_x1_scalar(&seed, &out);
  return out;
}

void first_u64_batch(const uint64_t* seeds, size_t n, uint64_t* out) {
  const detail::ChaChaKernels& k = detail::chacha_active();
  const auto lanes = static_cast<size_t>(k.first_u64_lanes);
  size_t i = 0;
  if (lanes > 1) {
    for (; i + lanes <= n; i += lanes) k.first_u64(seeds + i, out + i);
    if (i < n && n - i > lanes / 4) {
      // A short tail still fills one pass faster than seed by seed.
      uint64_t s[16] = {}, o[16];
      std::memcpy(s, seeds + i, (n - i) * sizeof(uint64_t));
      k.first_u64(s, o);
      std::memcpy(out + i, o, (n - i) * sizeof(uint64_t));
      return;
    }
  }
  for (; i < n; ++i) out[i] = first_u64(seeds[i]);
}

}  // namespace relrng
