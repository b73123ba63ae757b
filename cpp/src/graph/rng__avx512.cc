// ChaCha12 four-block kernel for AVX-512: each 512-bit register holds one
// state row of all four blocks (one block per 128-bit lane), so a double
// round is eight row operations with native 32-bit rotates, and the four
// blocks leave the registers already in stream order after a 128-bit lane
// transpose.
#include <immintrin.h>

#include "graph/chacha.h"

namespace relrng::detail {

namespace {

// GCC 12 warns about the undefined pass-through operand inside the unmasked
// forms of these intrinsics; the zero-masked forms with every lane enabled
// compile to the same instructions without it.
constexpr __mmask16 kAll = 0xFFFF;

template <int R>
inline __m512i rol(__m512i x) {
  return _mm512_maskz_rol_epi32(kAll, x, R);
}
inline __m512i broadcast(__m128i x) { return _mm512_maskz_broadcast_i32x4(kAll, x); }
template <_MM_PERM_ENUM P>
inline __m512i shuffle_words(__m512i x) {
  return _mm512_maskz_shuffle_epi32(kAll, x, P);
}
template <int Imm>
inline __m512i shuffle_lanes(__m512i a, __m512i b) {
  return _mm512_maskz_shuffle_i32x4(kAll, a, b, Imm);
}

inline void quarter_rows(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b);
  d = rol<16>(_mm512_xor_si512(d, a));
  c = _mm512_add_epi32(c, d);
  b = rol<12>(_mm512_xor_si512(b, c));
  a = _mm512_add_epi32(a, b);
  d = rol<8>(_mm512_xor_si512(d, a));
  c = _mm512_add_epi32(c, d);
  b = rol<7>(_mm512_xor_si512(b, c));
}

}  // namespace

void chacha12_blocks4__avx512(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  const __m512i a0 = broadcast(_mm_setr_epi32(0x61707865, 0x3320646E, 0x79622D32, 0x6B206574));
  const __m512i b0 = broadcast(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  const __m512i c0 = broadcast(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  uint32_t ctr[16] = {};
  for (int b = 0; b < 4; ++b) {
    const uint64_t c = counter + static_cast<uint64_t>(b);
    ctr[4 * b] = static_cast<uint32_t>(c);
    ctr[4 * b + 1] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i d0 = _mm512_loadu_si512(ctr);

  __m512i a = a0, b = b0, c = c0, d = d0;
  for (int r = 0; r < 6; ++r) {
    quarter_rows(a, b, c, d);  // columns
    // Rotate rows 1-3 by 1, 2, 3 words within each block so that the
    // diagonals line up as columns, then rotate back.
    b = shuffle_words<_MM_PERM_ADCB>(b);
    c = shuffle_words<_MM_PERM_BADC>(c);
    d = shuffle_words<_MM_PERM_CBAD>(d);
    quarter_rows(a, b, c, d);  // diagonals
    b = shuffle_words<_MM_PERM_CBAD>(b);
    c = shuffle_words<_MM_PERM_BADC>(c);
    d = shuffle_words<_MM_PERM_ADCB>(d);
  }
  a = _mm512_add_epi32(a, a0);
  b = _mm512_add_epi32(b, b0);
  c = _mm512_add_epi32(c, c0);
  d = _mm512_add_epi32(d, d0);

  // Lane k of a, b, c, d is block k's words 0-3, 4-7, 8-11, 12-15.
  const __m512i ab_lo = shuffle_lanes<0x44>(a, b);  // a0 a1 b0 b1
  const __m512i ab_hi = shuffle_lanes<0xEE>(a, b);  // a2 a3 b2 b3
  const __m512i cd_lo = shuffle_lanes<0x44>(c, d);  // c0 c1 d0 d1
  const __m512i cd_hi = shuffle_lanes<0xEE>(c, d);  // c2 c3 d2 d3
  _mm512_storeu_si512(out, shuffle_lanes<0x88>(ab_lo, cd_lo));
  _mm512_storeu_si512(out + 16, shuffle_lanes<0xDD>(ab_lo, cd_lo));
  _mm512_storeu_si512(out + 32, shuffle_lanes<0x88>(ab_hi, cd_hi));
  _mm512_storeu_si512(out + 48, shuffle_lanes<0xDD>(ab_hi, cd_hi));
}

}  // namespace relrng::detail
