// AVX2 integer products (vpmaddubsw): see int8_ymm.inc.
#include "common/cpu_features.h"

// Supplies the AVX2 side of the integer products: a panel micro-kernel, built by including shared
// source under two macros, and a row quantizer that the AVX-VNNI path uses as well. The quantizer
// finds each row's largest magnitude, scales the row to int8 codes and, when asked, sums the codes
// in groups of 32. Codes, scales and sums are what a panel kernel then reads.
VADUZ_KERNEL_FILE_FOR(avx2);

// Both macros must be set before the include, as the included text is compiled under them.
#define VADUZ_INT8_VNNI 0
#define VADUZ_INT8_PANEL int8_panel__avx2
#include "int8_ymm.inc"

#include <cmath>

#include <cfloat>
#include <limits>

namespace rt::math::detail {

// The scalar quantizer's steps eight columns at a time (see the AVX-512
// one); the columns past the last whole eight take the scalar steps.
void quantize_rows__avx2(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q, float* a,
                         float* gsum) {
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 big = _mm256_set1_ps(FLT_MAX);
  // With 20 columns, 16 go through the vector loops and the last 4 through the scalar ones.
  const int whole = cols / 8 * 8;
  for (int i = 0; i < m; ++i) {
    const float* x = X + static_cast<size_t>(i) * ldx;
    int8_t* qi = q + static_cast<size_t>(i) * kp;
    __m256 top8 = _mm256_setzero_ps();
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (int k = 0; k < whole; k += 8) {
      const __m256 v = _mm256_and_ps(_mm256_loadu_ps(x + k), sign);
      // The ordered comparison fails for NaN and infinity, and the AND keeps a failed lane at zero
      // for the rest of the row.
      ok = _mm256_and_ps(ok, _mm256_cmp_ps(v, big, _CMP_LE_OQ));
      // The vector maximum can pick up or drop a NaN, so top means something only when finite
      // holds, which is why that is tested first.
      top8 = _mm256_max_ps(top8, v);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top8);
    float top = 0.0f;
    for (float v : lanes) top = v > top ? v : top;
    bool finite = _mm256_movemask_ps(ok) == 0xFF;
    for (int k = whole; k < cols; ++k) {
      const float v = std::fabs(x[k]);
      finite = finite && v <= FLT_MAX;
      top = v > top ? v : top;
    }
    if (!finite || top == 0.0f) {
      std::memset(qi, 0, static_cast<size_t>(kp));
      a[i] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    } else {
      constexpr float kRound = 12582912.0f;
      const float inv = 127.0f / top;
      const __m256 inv8 = _mm256_set1_ps(inv), round = _mm256_set1_ps(kRound);
      const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
      for (int k = 0; k < whole; k += 8) {
        const __m256 v = _mm256_loadu_ps(x + k);
        const __m256 r = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(v, inv8), round), round);
        // r is already a whole number, so truncation changes nothing here.
        const __m256i n = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(r, lo), hi));
        // Packing the two 128-bit halves keeps the columns in order, where a 256-bit pack would
        // interleave them. The second pack repeats its input, and only the low eight bytes are
        // stored.
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(qi + k), _mm_packs_epi16(w, w));
      }
      for (int k = whole; k < cols; ++k) {
        const float r = (x[k] * inv + kRound) - kRound;
        qi[k] = static_cast<int8_t>(static_cast<int>(r < -127.0f ? -127.0f : r > 127.0f ? 127.0f : r));
      }
      std::memset(qi + cols, 0, static_cast<size_t>(kp - cols));
      a[i] = top / 127.0f;
    }
    if (gsum != nullptr) {
      float* gs = gsum + static_cast<size_t>(i) * (kp / 32);
      for (int g = 0; g < kp / 32; ++g) {
        const __m128i* p = reinterpret_cast<const __m128i*>(qi + 32 * g);
        // Bytes k and k + 16 are added in 16 bits, at most 254 in magnitude. The multiply by ones
        // then adds neighbours into eight int32 lanes.
        const __m256i s = _mm256_add_epi16(_mm256_cvtepi8_epi16(_mm_loadu_si128(p)),
                                           _mm256_cvtepi8_epi16(_mm_loadu_si128(p + 1)));
        const __m256i d = _mm256_madd_epi16(s, _mm256_set1_epi16(1));
        alignas(32) int32_t v[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(v), d);
        gs[g] = static_cast<float>(v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7]);
      }
    }
  }
}

}  // namespace rt::math::detail
