// ChaCha12 kernels for AVX-512.
//  - four blocks: each 512-bit register holds one state row of all four
//    blocks (one block per 128-bit lane), so a double round is eight row
//    operations with native 32-bit rotates, and the four blocks leave the
//    registers in stream order after a 128-bit lane transpose;
//  - sixteen blocks: register i holds word i of the sixteen blocks (lane b =
//    block b), so the four quarter rounds of a round run independently and
//    sixteen state registers stay resident; a 16x16 transpose restores stream
//    order;
//  - first_u64 of sixteen seeds: the same column layout, one seed per lane,
//    with the PCG32 seeding done in 64-bit lanes.
#include <immintrin.h>

#include "common/cpu_features.h"
#include "graph/chacha.h"

VADUZ_KERNEL_FILE_FOR(avx512);

namespace relrng::detail {

namespace {

// GCC 12 warns about the undefined pass-through operand inside the unmasked
// forms of these intrinsics; the zero-masked forms with every lane enabled
// compile to the same instructions without it.
constexpr __mmask16 kAll = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;
constexpr __mmask8 kAll4 = 0x0F;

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

// One quarter round on four registers, lane by lane: the row layout (four
// blocks) and the column layout (sixteen blocks) both use it.
inline void quarter(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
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
    quarter(a, b, c, d);  // columns
    // Rotate rows 1-3 by 1, 2, 3 words within each block so that the
    // diagonals line up as columns, then rotate back.
    b = shuffle_words<_MM_PERM_ADCB>(b);
    c = shuffle_words<_MM_PERM_BADC>(c);
    d = shuffle_words<_MM_PERM_CBAD>(d);
    quarter(a, b, c, d);  // diagonals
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

namespace {

template <int N>
inline __m512i srli64(__m512i x) {
  return _mm512_maskz_srli_epi64(kAll8, x, N);
}
template <int N>
inline __m512i slli64(__m512i x) {
  return _mm512_maskz_slli_epi64(kAll8, x, N);
}

inline __m512i splat(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

// Twelve rounds over sixteen column-layout states, then x += in.
inline void rounds_columns(__m512i x[16], const __m512i in[16]) {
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
  for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], in[i]);
}

}  // namespace

void chacha12_blocks16__avx512(const uint32_t key[8], uint64_t counter, uint32_t out[256]) {
  __m512i in[16], x[16];
  in[0] = splat(0x61707865u);
  in[1] = splat(0x3320646Eu);
  in[2] = splat(0x79622D32u);
  in[3] = splat(0x6B206574u);
  for (int i = 0; i < 8; ++i) in[4 + i] = splat(key[i]);
  // Lane b counts counter + b; a lane whose low word wrapped carries into
  // the high word.
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i lo0 = splat(static_cast<uint32_t>(counter));
  const __m512i lo = _mm512_add_epi32(lo0, lane);
  const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, lo0);
  in[12] = lo;
  in[13] = _mm512_mask_add_epi32(splat(static_cast<uint32_t>(counter >> 32)), carry,
                                 splat(static_cast<uint32_t>(counter >> 32)), splat(1));
  in[14] = _mm512_setzero_si512();
  in[15] = _mm512_setzero_si512();
  rounds_columns(x, in);

  // 16x16 transpose: row i = word i across blocks in, row b = block b out.
  __m512i t[16], u[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_maskz_unpacklo_epi32(kAll, x[2 * k], x[2 * k + 1]);
    t[2 * k + 1] = _mm512_maskz_unpackhi_epi32(kAll, x[2 * k], x[2 * k + 1]);
  }
  // In each 128-bit lane L, u[4q + j] holds words 4q .. 4q + 3 of block
  // 4L + j.
  for (int q = 0; q < 4; ++q) {
    u[4 * q + 0] = _mm512_maskz_unpacklo_epi64(kAll8, t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_maskz_unpackhi_epi64(kAll8, t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_maskz_unpacklo_epi64(kAll8, t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_maskz_unpackhi_epi64(kAll8, t[4 * q + 1], t[4 * q + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i v_even = shuffle_lanes<0x88>(u[j], u[4 + j]);  // L0 L2 of words 0-7
    const __m512i v_odd = shuffle_lanes<0xDD>(u[j], u[4 + j]);   // L1 L3
    const __m512i w_even = shuffle_lanes<0x88>(u[8 + j], u[12 + j]);
    const __m512i w_odd = shuffle_lanes<0xDD>(u[8 + j], u[12 + j]);
    _mm512_storeu_si512(out + 16 * j, shuffle_lanes<0x88>(v_even, w_even));
    _mm512_storeu_si512(out + 16 * (8 + j), shuffle_lanes<0xDD>(v_even, w_even));
    _mm512_storeu_si512(out + 16 * (4 + j), shuffle_lanes<0x88>(v_odd, w_odd));
    _mm512_storeu_si512(out + 16 * (12 + j), shuffle_lanes<0xDD>(v_odd, w_odd));
  }
}

void chacha12_first_u64_x16__avx512(const uint64_t* seeds, uint64_t* out) {
  // PCG32 seeding, eight seeds per 64-bit-lane register.
  const __m512i mul = _mm512_set1_epi64(static_cast<long long>(6364136223846793005ull));
  const __m512i inc = _mm512_set1_epi64(static_cast<long long>(11634580027462260723ull));
  __m512i state[2] = {_mm512_loadu_si512(seeds), _mm512_loadu_si512(seeds + 8)};
  __m512i in[16], x[16];
  in[0] = splat(0x61707865u);
  in[1] = splat(0x3320646Eu);
  in[2] = splat(0x79622D32u);
  in[3] = splat(0x6B206574u);
  for (int i = 0; i < 8; ++i) {
    __m256i xs[2], rs[2];
    for (int h = 0; h < 2; ++h) {
      state[h] = _mm512_add_epi64(_mm512_mullo_epi64(state[h], mul), inc);
      const __m512i mixed = srli64<27>(_mm512_xor_si512(srli64<18>(state[h]), state[h]));
      xs[h] = _mm512_maskz_cvtepi64_epi32(kAll8, mixed);                 // low 32 bits
      rs[h] = _mm512_maskz_cvtepi64_epi32(kAll8, srli64<59>(state[h]));  // 0..31
    }
    const __m512i xw = _mm512_maskz_inserti64x4(kAll8, _mm512_castsi256_si512(xs[0]), xs[1], 1);
    const __m512i rw = _mm512_maskz_inserti64x4(kAll8, _mm512_castsi256_si512(rs[0]), rs[1], 1);
    in[4 + i] = _mm512_maskz_rorv_epi32(kAll, xw, rw);
  }
  for (int i = 12; i < 16; ++i) in[i] = _mm512_setzero_si512();  // counter 0, nonce 0
  rounds_columns(x, in);
  // Low word first.
  const __m512i w0_lo =
      _mm512_maskz_cvtepu32_epi64(kAll8, _mm512_maskz_extracti64x4_epi64(kAll4, x[0], 0));
  const __m512i w1_lo =
      _mm512_maskz_cvtepu32_epi64(kAll8, _mm512_maskz_extracti64x4_epi64(kAll4, x[1], 0));
  const __m512i w0_hi =
      _mm512_maskz_cvtepu32_epi64(kAll8, _mm512_maskz_extracti64x4_epi64(kAll4, x[0], 1));
  const __m512i w1_hi =
      _mm512_maskz_cvtepu32_epi64(kAll8, _mm512_maskz_extracti64x4_epi64(kAll4, x[1], 1));
  _mm512_storeu_si512(out, _mm512_or_si512(w0_lo, slli64<32>(w1_lo)));
  _mm512_storeu_si512(out + 8, _mm512_or_si512(w0_hi, slli64<32>(w1_hi)));
}

}  // namespace relrng::detail
