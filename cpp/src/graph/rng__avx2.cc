// ChaCha12 kernels for AVX2.
//  - four blocks: each 256-bit register holds one state row of two blocks (one
//    block per 128-bit lane); two independent register sets cover the four
//    blocks, which also hides the latency of each chain;
//  - sixteen blocks: two passes of eight blocks, register i holding word i of
//    the eight blocks (lane b = block b), then an 8x8 transpose per half;
//  - first_u64 of eight seeds: the same column layout with one seed per lane.
// Rotates by 16 and 8 are byte shuffles.
#include <immintrin.h>

#include <cstring>

#include "common/cpu_features.h"
#include "graph/chacha.h"

VADUZ_KERNEL_FILE_FOR(avx2);

namespace relrng::detail {

namespace {

template <int R>
inline __m256i rotl(__m256i x) {
  if constexpr (R == 16) {
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
  } else if constexpr (R == 8) {
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                       1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
  }
}

struct Rows {
  __m256i a, b, c, d;
};

inline void quarter_rows(Rows& s) {
  s.a = _mm256_add_epi32(s.a, s.b);
  s.d = rotl<16>(_mm256_xor_si256(s.d, s.a));
  s.c = _mm256_add_epi32(s.c, s.d);
  s.b = rotl<12>(_mm256_xor_si256(s.b, s.c));
  s.a = _mm256_add_epi32(s.a, s.b);
  s.d = rotl<8>(_mm256_xor_si256(s.d, s.a));
  s.c = _mm256_add_epi32(s.c, s.d);
  s.b = rotl<7>(_mm256_xor_si256(s.b, s.c));
}

// Rotates rows 1-3 by 1, 2, 3 words within each block (diagonals become
// columns), or back again.
inline void diagonalize(Rows& s) {
  s.b = _mm256_shuffle_epi32(s.b, 0x39);
  s.c = _mm256_shuffle_epi32(s.c, 0x4E);
  s.d = _mm256_shuffle_epi32(s.d, 0x93);
}
inline void undiagonalize(Rows& s) {
  s.b = _mm256_shuffle_epi32(s.b, 0x93);
  s.c = _mm256_shuffle_epi32(s.c, 0x4E);
  s.d = _mm256_shuffle_epi32(s.d, 0x39);
}

// Writes the two blocks of one register set: lane k of each row belongs to
// block k.
inline void store_pair(const Rows& s, uint32_t* out) {
  auto* p = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(p, _mm256_permute2x128_si256(s.a, s.b, 0x20));      // block 0, 0-7
  _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(s.c, s.d, 0x20));  // block 0, 8-15
  _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(s.a, s.b, 0x31));  // block 1, 0-7
  _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(s.c, s.d, 0x31));  // block 1, 8-15
}

}  // namespace

void chacha12_blocks4__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  const __m256i a0 =
      _mm256_broadcastsi128_si256(_mm_setr_epi32(0x61707865, 0x3320646E, 0x79622D32, 0x6B206574));
  const __m256i b0 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  const __m256i c0 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  uint32_t ctr[16] = {};
  for (int b = 0; b < 4; ++b) {
    const uint64_t c = counter + static_cast<uint64_t>(b);
    ctr[4 * b] = static_cast<uint32_t>(c);
    ctr[4 * b + 1] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ctr));
  const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ctr + 8));

  Rows x{a0, b0, c0, d0}, y{a0, b0, c0, d1};
  for (int r = 0; r < 6; ++r) {
    quarter_rows(x);
    quarter_rows(y);
    diagonalize(x);
    diagonalize(y);
    quarter_rows(x);
    quarter_rows(y);
    undiagonalize(x);
    undiagonalize(y);
  }
  x = {_mm256_add_epi32(x.a, a0), _mm256_add_epi32(x.b, b0), _mm256_add_epi32(x.c, c0),
       _mm256_add_epi32(x.d, d0)};
  y = {_mm256_add_epi32(y.a, a0), _mm256_add_epi32(y.b, b0), _mm256_add_epi32(y.c, c0),
       _mm256_add_epi32(y.d, d1)};
  store_pair(x, out);
  store_pair(y, out + 32);
}

namespace {

// Column layout: x[i] holds word i of eight independent states.
inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = _mm256_add_epi32(a, b);
  d = rotl<16>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = rotl<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(a, b);
  d = rotl<8>(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d);
  b = rotl<7>(_mm256_xor_si256(b, c));
}

// Twelve rounds on x, then x += in.
inline void rounds_columns(__m256i x[16], const __m256i in[16]) {
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < 6; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], in[i]);
}

// Words w0..w0+7 of the eight blocks: lane b of r[i] is word w0 + i of block
// b; writes them to out[16 * b + w0 + i].
inline void store_transposed8(const __m256i* r, uint32_t* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Within each 128-bit half h: u0 = words 0-3 of block 4h + 0, u1 of 4h + 1,
  // u2 of 4h + 2, u3 of 4h + 3; u4..u7 the same for words 4-7.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  const __m256i lo[4] = {u0, u1, u2, u3}, hi[4] = {u4, u5, u6, u7};
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * j),
                        _mm256_permute2x128_si256(lo[j], hi[j], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (4 + j)),
                        _mm256_permute2x128_si256(lo[j], hi[j], 0x31));
  }
}

// Eight blocks counter .. counter + 7 into out[0..128).
inline void blocks8(const uint32_t key[8], uint64_t counter, uint32_t* out) {
  __m256i in[16], x[16];
  in[0] = _mm256_set1_epi32(0x61707865);
  in[1] = _mm256_set1_epi32(0x3320646E);
  in[2] = _mm256_set1_epi32(0x79622D32);
  in[3] = _mm256_set1_epi32(0x6B206574);
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) uint32_t lo[8], hi[8];
  for (int b = 0; b < 8; ++b) {
    const uint64_t c = counter + static_cast<uint64_t>(b);
    lo[b] = static_cast<uint32_t>(c);
    hi[b] = static_cast<uint32_t>(c >> 32);
  }
  in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  in[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  in[14] = _mm256_setzero_si256();
  in[15] = _mm256_setzero_si256();
  rounds_columns(x, in);
  store_transposed8(x, out);
  store_transposed8(x + 8, out + 8);
}

}  // namespace

void chacha12_blocks16__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[256]) {
  blocks8(key, counter, out);
  blocks8(key, counter + 8, out + 128);
}

void chacha12_first_u64_x8__avx2(const uint64_t* seeds, uint64_t* out) {
  alignas(32) uint32_t keys[8][8];  // keys[i][l]: key word i of seed l
  for (int l = 0; l < 8; ++l) {
    uint32_t k[8];
    chacha_seed_key(seeds[l], k);
    for (int i = 0; i < 8; ++i) keys[i][l] = k[i];
  }
  __m256i in[16], x[16];
  in[0] = _mm256_set1_epi32(0x61707865);
  in[1] = _mm256_set1_epi32(0x3320646E);
  in[2] = _mm256_set1_epi32(0x79622D32);
  in[3] = _mm256_set1_epi32(0x6B206574);
  for (int i = 0; i < 8; ++i)
    in[4 + i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(keys[i]));
  for (int i = 12; i < 16; ++i) in[i] = _mm256_setzero_si256();  // counter 0, nonce 0
  rounds_columns(x, in);
  // Low word first: interleave words 0 and 1 of each lane.
  const __m256i lo = _mm256_unpacklo_epi32(x[0], x[1]);  // seeds 0 1 | 4 5
  const __m256i hi = _mm256_unpackhi_epi32(x[0], x[1]);  // seeds 2 3 | 6 7
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace relrng::detail
