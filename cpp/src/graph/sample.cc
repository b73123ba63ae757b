// Index sampling without replacement (see rand_sample in graph/rng.h).
#include <cstddef>
#include <numeric>
#include <vector>

#include "graph/rng.h"

namespace relgraph {

namespace {

// True when partial Fisher-Yates over `length` scratch entries is the cheaper
// method.  The thresholds are part of the stream contract: changing them
// changes which words are drawn, so they are fixed here and nowhere else.
bool use_in_place(int32_t length, int32_t amount) {
  const double len = static_cast<double>(length);
  const double amt = static_cast<double>(amount);
  const bool big = length >= 500000;
  if (amount <= 11) return false;
  if (amount <= 162) {
    const double a = big ? 8.0 / 45.0 : 1.6;
    const double b = big ? 70.0 / 9.0 : 10.0;
    return (a * amt + b) * amt > len;
  }
  const double c = big ? 330.0 / 9.0 : 270.0;
  return c * amt > len;
}

std::vector<uint32_t> sample_in_place(relrng::StdRng091& rng, uint32_t length, uint32_t amount) {
  std::vector<uint32_t> idx(length);
  std::iota(idx.begin(), idx.end(), 0u);
  for (uint32_t i = 0; i < amount; ++i) {
    uint32_t j = i + rng.uniform_below(length - i);
    std::swap(idx[i], idx[j]);
  }
  idx.resize(amount);
  return idx;
}

// Floyd's method: for j = length - amount .. length - 1, draw t below j + 1;
// if t was drawn before, j (above every earlier draw) takes t's place and t
// is appended.  Short results find t by a linear scan; long ones keep a
// value -> position map so large samples stay linear.  Both give the same
// array.
std::vector<uint32_t> sample_floyd(relrng::StdRng091& rng, uint32_t length, uint32_t amount) {
  constexpr uint32_t kScanLimit = 64;
  std::vector<uint32_t> out;
  out.reserve(amount);
  if (amount <= kScanLimit) {
    for (uint32_t j = length - amount; j < length; ++j) {
      uint32_t t = rng.uniform_below(j + 1);
      for (uint32_t& v : out) {
        if (v == t) {
          v = j;
          break;
        }
      }
      out.push_back(t);
    }
    return out;
  }
  // Open addressing, linear probing: drawn values are below 2^31, so the
  // all-ones key marks an empty slot.  At most amount keys go in a table of
  // at least 2 * amount slots.
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  int bits = 1;
  while ((size_t{1} << bits) < 2 * static_cast<size_t>(amount)) ++bits;
  const size_t cap = size_t{1} << bits;
  const size_t mask = cap - 1;
  std::vector<uint32_t> keys(cap, kEmpty), where(cap);
  auto slot_of = [&](uint32_t key) {
    size_t h = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (keys[h] != kEmpty && keys[h] != key) h = (h + 1) & mask;
    return h;
  };
  for (uint32_t j = length - amount; j < length; ++j) {
    const uint32_t t = rng.uniform_below(j + 1);
    const size_t st = slot_of(t);
    const auto end = static_cast<uint32_t>(out.size());
    if (keys[st] == t) {
      // j is new (above every earlier draw): it takes t's place, t moves on.
      const uint32_t p = where[st];
      out[p] = j;
      where[st] = end;
      const size_t sj = slot_of(j);
      keys[sj] = j;
      where[sj] = p;
    } else {
      keys[st] = t;
      where[st] = end;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<uint32_t> rand_sample(relrng::StdRng091& rng, int32_t length, int32_t amount) {
  if (amount <= 0 || length < amount) return {};
  const auto len = static_cast<uint32_t>(length);
  const auto amt = static_cast<uint32_t>(amount);
  return use_in_place(length, amount) ? sample_in_place(rng, len, amt)
                                      : sample_floyd(rng, len, amt);
}

}  // namespace relgraph
