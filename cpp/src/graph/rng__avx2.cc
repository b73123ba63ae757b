// The lane-parallel ChaCha12 kernel built for AVX2.
#include "graph/chacha.h"
#include "graph/chacha_lanes.h"

namespace relrng::detail {

void chacha12_blocks4__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[64]) {
  chacha12_lanes(key, counter, out);
}

}  // namespace relrng::detail
