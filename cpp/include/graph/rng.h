// The library's only source of randomness: a ChaCha12 stream generator whose
// output matches, word for word, the StdRng generator of the rand library
// (release 0.9.1) seeded through its 64-bit-integer seeding.  Every sample
// the graph sampler draws depends on this stream, so seeding, block layout,
// buffering, word order and the bounded-draw rule must all stay exactly as
// they are; any change silently alters every downstream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relrng {

// A plain value type (no heap, copyable).  One generator serves one caller at
// a time; generators live on the stack of the function that needs them.
//
// `key`, `buffer`, `counter` and `index` are the stream's state: after any
// sequence of reads they hold exactly what a generator refilling four blocks
// at a time would hold.  `ahead` only lets a refill compute many blocks in one
// pass (several blocks in flight keep the vector units busy); it is invisible
// in the stream.
struct StdRng091 {
  static constexpr int32_t kBufferWords = 64;  // four ChaCha blocks
  static constexpr int32_t kAheadWords = 256;  // sixteen blocks made in one pass

  uint32_t key[8];                // ChaCha key words, fixed by seeding
  uint32_t buffer[kBufferWords];  // four consecutive blocks of 16 words
  uint64_t counter;               // block counter of the next block
  int32_t index;                  // next unread word; 64 means empty
  // Words [ahead_pos, kAheadWords) of `ahead` are the blocks counter,
  // counter + 1, ... already computed; ahead_pos == kAheadWords: none.
  int32_t ahead_pos;
  alignas(64) uint32_t ahead[kAheadWords];

  // Expands `seed` into the key with PCG32 outputs; the buffer starts empty.
  explicit StdRng091(uint64_t seed);

  // The next 32-bit word of the stream.
  uint32_t next_u32() {
    if (index >= kBufferWords) {
      refill();
      index = 0;
    }
    return buffer[index++];
  }

  // A uniform integer in [0, range) for 1 <= range < 2^32 (Canon's method
  // with one correction word): consumes one word, or two when the low half
  // of the first product lies within `range` of overflowing.
  uint32_t uniform_below(uint32_t range) {
    uint64_t m = uint64_t{next_u32()} * range;
    uint32_t hi = static_cast<uint32_t>(m >> 32);
    uint32_t lo = static_cast<uint32_t>(m);
    if (lo > 0u - range) {
      uint32_t hi2 = static_cast<uint32_t>((uint64_t{next_u32()} * range) >> 32);
      if (static_cast<uint32_t>(lo + hi2) < lo) ++hi;  // lo + hi2 carried out
    }
    return hi;
  }

  // The next n words into out[0..n): the same words, and the same state
  // afterwards, as n calls of next_u32, written in bulk.
  void fill_u32(uint32_t* out, size_t n);

  // Moves the next four blocks counter .. counter + 3 into `buffer` and
  // advances `counter` by 4.  Does not touch `index`.
  void refill();
};

// uniform_below drawing from stream words held in memory: words[*cur] and,
// when the correction word is needed, words[*cur + 1]; *cur advances past the
// words used.  The same result and consumption as uniform_below on a
// generator whose next words these are.
inline uint32_t uniform_below_words(const uint32_t* words, size_t* cur, uint32_t range) {
  const uint64_t m = uint64_t{words[(*cur)++]} * range;
  uint32_t hi = static_cast<uint32_t>(m >> 32);
  const uint32_t lo = static_cast<uint32_t>(m);
  if (lo > 0u - range) {
    const uint32_t hi2 = static_cast<uint32_t>((uint64_t{words[(*cur)++]} * range) >> 32);
    if (static_cast<uint32_t>(lo + hi2) < lo) ++hi;
  }
  return hi;
}

// The first 64-bit value of a fresh generator seeded with `seed` (low word
// first).  Used to derive seeds from seeds.
uint64_t first_u64(uint64_t seed);

// out[i] = first_u64(seeds[i]) for i < n, many seeds per pass.
void first_u64_batch(const uint64_t* seeds, size_t n, uint64_t* out);

}  // namespace relrng

namespace relgraph {

// `amount` distinct indices from [0, length), in the order the algorithm
// produces them; empty (and no word drawn) when amount <= 0 or
// length < amount.
//
// Two methods, chosen only by length and amount:
//  - in-place partial Fisher-Yates over a scratch array of `length` entries,
//    when that array is cheap relative to Floyd's quadratic membership scan;
//  - Floyd's method otherwise (its result is not sorted).
// The choice matches the rand library's index sampling for every amount up
// to 162, so streams agree there.  For 163 or more indices from a population
// too large for the in-place method, that library switches to a third,
// rejection-based method; this sampler uses Floyd's method instead, so its
// draws (and every word after them) differ from that library's in exactly
// those cases.
std::vector<uint32_t> rand_sample(relrng::StdRng091& rng, int32_t length, int32_t amount);

// Working memory of rand_sample_into, kept by the caller between calls so
// that repeated samples allocate nothing.
struct SampleScratch {
  std::vector<uint32_t> keys;  // open-addressing table: drawn values or positions
  std::vector<uint32_t> vals;  // their positions or values
};

// rand_sample into `out` (replacing its contents): the same words drawn and
// the same result.  Time and memory follow `amount`, never `length`: the
// in-place method keeps only the positions its swaps moved.
void rand_sample_into(relrng::StdRng091& rng, int32_t length, int32_t amount,
                      std::vector<uint32_t>& out, SampleScratch& scratch);

}  // namespace relgraph
