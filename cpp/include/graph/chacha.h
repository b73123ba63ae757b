// ChaCha12 four-block kernels behind StdRng091::refill.  Every variant writes
// the four 16-word blocks with counters counter .. counter + 3 one after the
// other into out[0..64): out[16 * b + i] is word i of block b.  The nonce is
// always zero.  The portable variant is the reference the others must match.
#pragma once

#include <cstdint>

namespace relrng::detail {

using ChaChaBlocks4 = void (*)(const uint32_t key[8], uint64_t counter, uint32_t out[64]);

// One block at a time, plain 32-bit arithmetic.
void chacha12_blocks4_scalar(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
// The four blocks side by side in 128-bit lanes (SSE2, always available).
void chacha12_blocks4_vec(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
// Row-parallel kernels: each register holds one state row of two (AVX2) or
// four (AVX-512) blocks.
void chacha12_blocks4__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
void chacha12_blocks4__avx512(const uint32_t key[8], uint64_t counter, uint32_t out[64]);

struct ChaChaKernel {
  const char* name;
  ChaChaBlocks4 fn;
};

// The kernels this CPU can run, portable first; `count` receives how many.
const ChaChaKernel* chacha12_kernels(int* count);

// The fastest kernel this CPU can run, chosen once.
ChaChaBlocks4 chacha12_best();

}  // namespace relrng::detail
