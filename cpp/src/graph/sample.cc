// Index sampling without replacement (see rand_sample in graph/rng.h).
#include <numeric>
#include <unordered_map>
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
  std::unordered_map<uint32_t, uint32_t> pos;
  pos.reserve(amount);
  for (uint32_t j = length - amount; j < length; ++j) {
    uint32_t t = rng.uniform_below(j + 1);
    auto it = pos.find(t);
    if (it != pos.end()) {
      const uint32_t p = it->second;
      out[p] = j;
      it->second = static_cast<uint32_t>(out.size());
      pos.emplace(j, p);  // j is new: above every earlier draw
    } else {
      pos.emplace(t, static_cast<uint32_t>(out.size()));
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
