// ChaCha12 kernels behind StdRng091.  A block kernel writes consecutive
// 16-word blocks, counter after counter, one after the other: out[16 * b + i]
// is word i of the block with counter `counter + b`.  The nonce is always
// zero.  The portable one-block function is the reference every variant must
// match word for word.
//
// Kernels are named op_shape__isa (chacha12_blocks16__avx512); the portable
// ones end in _scalar or _vec (SSE2, part of the x86-64 baseline).  Each
// kernel level has one table of kernels; the shared active level
// (common/isa.h) picks which one every refill uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_features.h"

namespace relrng::detail {

using ChaChaBlocks4 = void (*)(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
using ChaChaBlocks16 = void (*)(const uint32_t key[8], uint64_t counter, uint32_t out[256]);
// out[i] = first_u64(seeds[i]) for i < lanes (the table's first_u64_lanes).
using ChaChaFirstU64 = void (*)(const uint64_t* seeds, uint64_t* out);

// One block at a time, plain 32-bit arithmetic.
void chacha12_blocks4_scalar(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
// The four blocks side by side in 128-bit lanes (SSE2, always available).
void chacha12_blocks4_vec(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
// Row-parallel kernels: each register holds one state row of two (AVX2) or
// four (AVX-512) blocks.  A single chain of dependent row operations: the
// shortest path to four blocks.
void chacha12_blocks4__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[64]);
void chacha12_blocks4__avx512(const uint32_t key[8], uint64_t counter, uint32_t out[64]);

// Sixteen blocks.  Column-parallel kernels: register i holds word i of eight
// (AVX2) or sixteen (AVX-512) blocks, so the four quarter rounds of a round
// are independent and keep every vector unit busy; a transpose restores
// stream order.
void chacha12_blocks16_vec(const uint32_t key[8], uint64_t counter, uint32_t out[256]);
void chacha12_blocks16__avx2(const uint32_t key[8], uint64_t counter, uint32_t out[256]);
void chacha12_blocks16__avx512(const uint32_t key[8], uint64_t counter, uint32_t out[256]);

// first_u64 of one seed (lanes 1), eight seeds (AVX2) or sixteen (AVX-512):
// seeding and the first block only, lane l holding seed l.
void chacha12_first_u64_x1_scalar(const uint64_t* seeds, uint64_t* out);
void chacha12_first_u64_x8__avx2(const uint64_t* seeds, uint64_t* out);
void chacha12_first_u64_x16__avx512(const uint64_t* seeds, uint64_t* out);

// The key words of a generator seeded with `seed` (PCG32 expansion).
void chacha_seed_key(uint64_t seed, uint32_t key[8]);

struct ChaChaKernels {
  vaduz::cpu::Level isa;
  const char* name;
  ChaChaBlocks4 blocks4;    // a fresh generator's first refill
  ChaChaBlocks16 blocks16;  // every later refill: sixteen blocks in one pass
  ChaChaFirstU64 first_u64;
  int first_u64_lanes;
};

// The table of `isa`.  Its kernels fault unless
// vaduz::cpu::level_supported(isa).
const ChaChaKernels& chacha_kernels_for(vaduz::cpu::Level isa);
// The table of the shared active level (vaduz::cpu::active_level()), which
// also picks the runtime's kernels: vaduz::cpu::use_level and
// rt::math::use_isa switch both.
const ChaChaKernels& chacha_active();

// The four-block kernels this CPU can run, portable first; `count` receives
// how many.
struct ChaChaKernel {
  const char* name;
  ChaChaBlocks4 fn;
};
const ChaChaKernel* chacha12_kernels(int* count);

}  // namespace relrng::detail
