// ChaCha12 four-block kernel for AVX2: each 256-bit register holds one state
// row of two blocks (one block per 128-bit lane); two independent register
// sets cover the four blocks, which also hides the latency of each chain.
// Rotates by 16 and 8 are byte shuffles.
#include <immintrin.h>

#include "graph/chacha.h"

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

}  // namespace relrng::detail
