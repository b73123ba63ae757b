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

// An open-addressing map from u32 keys below 2^31 to u32 values, in the
// caller's scratch vectors: the all-ones key marks an empty slot.  Sized for
// at most `max_keys` keys at no more than half load.
class U32Map {
 public:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  U32Map(SampleScratch& s, uint32_t max_keys) : keys_(s.keys), vals_(s.vals) {
    while ((size_t{1} << bits_) < 2 * static_cast<size_t>(max_keys)) ++bits_;
    const size_t cap = size_t{1} << bits_;
    mask_ = cap - 1;
    keys_.assign(cap, kEmpty);
    if (vals_.size() < cap) vals_.resize(cap);
  }

  // The slot holding `key`, or the empty slot where it would go.
  size_t slot(uint32_t key) const {
    size_t h = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    while (keys_[h] != kEmpty && keys_[h] != key) h = (h + 1) & mask_;
    return h;
  }
  bool holds(size_t slot, uint32_t key) const { return keys_[slot] == key; }
  uint32_t& value(size_t slot) { return vals_[slot]; }
  void put(size_t slot, uint32_t key, uint32_t value) {
    keys_[slot] = key;
    vals_[slot] = value;
  }

 private:
  std::vector<uint32_t>& keys_;
  std::vector<uint32_t>& vals_;
  int bits_ = 1;
  size_t mask_ = 0;
};

// Partial Fisher-Yates: a conceptual array a = 0, 1, ..., length - 1; for
// i < amount, j = i + uniform_below(length - i) and a[i], a[j] swap; the
// result is a[0..amount).  Small populations use the array itself; large
// ones keep a[0..amount) in `out` and record only the positions at or above
// `amount` that a swap changed (at most one per draw), so a draw of a few
// hundred rows from millions costs a few hundred steps.
void sample_in_place(relrng::StdRng091& rng, uint32_t length, uint32_t amount,
                     std::vector<uint32_t>& out, SampleScratch& scratch) {
  if (length <= 4 * static_cast<uint64_t>(amount) || length <= 256) {
    out.resize(length);
    std::iota(out.begin(), out.end(), 0u);
    for (uint32_t i = 0; i < amount; ++i) {
      const uint32_t j = i + rng.uniform_below(length - i);
      std::swap(out[i], out[j]);
    }
    out.resize(amount);
    return;
  }
  out.resize(amount);
  std::iota(out.begin(), out.end(), 0u);
  U32Map moved(scratch, amount);  // position -> its value, when not the position itself
  for (uint32_t i = 0; i < amount; ++i) {
    const uint32_t j = i + rng.uniform_below(length - i);
    if (j < amount) {
      std::swap(out[i], out[j]);
      continue;
    }
    const size_t s = moved.slot(j);
    if (moved.holds(s, j)) {
      std::swap(out[i], moved.value(s));
    } else {
      moved.put(s, j, out[i]);
      out[i] = j;
    }
  }
}

// Floyd's method: for j = length - amount .. length - 1, draw t below j + 1;
// if t was drawn before, j (above every earlier draw) takes t's place and t
// is appended.  Short results find t by a linear scan; long ones keep a
// value -> position map so large samples stay linear.  Both give the same
// array.
void sample_floyd(relrng::StdRng091& rng, uint32_t length, uint32_t amount,
                  std::vector<uint32_t>& out, SampleScratch& scratch) {
  constexpr uint32_t kScanLimit = 64;
  out.clear();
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
    return;
  }
  // Drawn values are below 2^31, so they never collide with the empty key.
  U32Map where(scratch, amount);
  for (uint32_t j = length - amount; j < length; ++j) {
    const uint32_t t = rng.uniform_below(j + 1);
    const size_t st = where.slot(t);
    const auto end = static_cast<uint32_t>(out.size());
    if (where.holds(st, t)) {
      // j is new (above every earlier draw): it takes t's place, t moves on.
      const uint32_t p = where.value(st);
      out[p] = j;
      where.value(st) = end;
      where.put(where.slot(j), j, p);
    } else {
      where.put(st, t, end);
    }
    out.push_back(t);
  }
}

}  // namespace

void rand_sample_into(relrng::StdRng091& rng, int32_t length, int32_t amount,
                      std::vector<uint32_t>& out, SampleScratch& scratch) {
  if (amount <= 0 || length < amount) {
    out.clear();
    return;
  }
  const auto len = static_cast<uint32_t>(length);
  const auto amt = static_cast<uint32_t>(amount);
  if (use_in_place(length, amount)) {
    sample_in_place(rng, len, amt, out, scratch);
  } else {
    sample_floyd(rng, len, amt, out, scratch);
  }
}

std::vector<uint32_t> rand_sample(relrng::StdRng091& rng, int32_t length, int32_t amount) {
  std::vector<uint32_t> out;
  SampleScratch scratch;
  rand_sample_into(rng, length, amount, out, scratch);
  return out;
}

}  // namespace relgraph
