// Reference walk counts on decoded, possibly malformed adjacency: a bad
// adjacency is refused (1), a good one counts within the walk budget.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vaduz_fuzz::Input in(data, size);
  const int32_t n = static_cast<int32_t>(in.range(-1, 24));
  const int32_t n_idx = static_cast<int32_t>(in.range(0, 64));
  std::vector<int32_t> indptr(n > 0 ? n + 1 : 1), indices(n_idx > 0 ? n_idx : 1);
  // Mostly well-formed offsets, sometimes wild ones.
  const bool wild = in.range(0, 3) == 0;
  int32_t at = 0;
  for (auto& p : indptr) {
    if (wild) {
      p = static_cast<int32_t>(in.range(-3, n_idx + 3));
    } else {
      p = at;
      at = std::min<int32_t>(n_idx, at + static_cast<int32_t>(in.range(0, 4)));
    }
  }
  // The caller's contract: indices holds indptr[n] entries.  Size it to
  // cover whatever the offsets claim, so only the library's own checks are
  // under test.
  if (n > 0 && indptr[n] > n_idx) indices.resize(indptr[n]);
  for (auto& x : indices) x = static_cast<int32_t>(in.range(-1, n));
  std::vector<uint8_t> mask(n > 0 ? n : 1);
  for (auto& b : mask) b = static_cast<uint8_t>(in.range(0, 1));
  const int32_t start = static_cast<int32_t>(in.range(-1, n));
  const int32_t walks = static_cast<int32_t>(in.range(-1, 8));
  const int32_t len = static_cast<int32_t>(in.range(-1, 8));
  const uint64_t seed = in.take<uint64_t>();
  std::vector<int32_t> counts(mask.size(), -1);
  int r = rt_reference_walk_counts(n, indptr.data(), indices.data(), start, mask.data(), seed, walks, len,
                                   counts.data());
  if (r == 0 && n > 0) {
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
      VADUZ_FUZZ_CHECK(counts[i] >= 0);
      total += counts[i];
    }
    VADUZ_FUZZ_CHECK(total <= int64_t(walks) * (len > 0 ? len : 0) + walks);
  }
  return 0;
}
