// The time-sorted adjacency index on decoded edge lists: bounded,
// deterministic answers made only of the node's own edge targets.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vaduz_fuzz::Input in(data, size);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2.0 appears twice to make equal times more frequent; NaN, negative infinity and 1e300 exercise
  // the extremes of the ordering.
  const double kTimes[] = {nan, 0.0, 1.0, 2.0, 2.0, -1.0, 1e300, -std::numeric_limits<double>::infinity()};
  const int64_t n = in.range(-1, 32);
  const int64_t m = in.range(-1, 128);
  // m = -1 gives empty arrays, yet csc_build still receives the -1.
  std::vector<int64_t> src(m > 0 ? m : 0), dst(src.size());
  std::vector<double> times(src.size());
  for (size_t k = 0; k < src.size(); ++k) {
    // Reaches past both ends of 0..n-1, so some edge lists name rows that do not exist. A null
    // index ends the run as an accepted outcome.
    src[k] = in.range(-2, n + 1);
    dst[k] = in.range(-5, 100);
    times[k] = kTimes[in.range(0, 7)];
  }
  char err[256];
  void* idx = csc_build(n, m, src.data(), dst.data(), times.data(), err, sizeof err);
  if (!idx) return 0;
  for (int q = 0; q < 8 && !in.empty(); ++q) {
    const int64_t node = in.range(-1, n);
    const int32_t limit = static_cast<int32_t>(in.range(-1, 10));
    const double t = kTimes[in.range(0, 7)];
    // 16 slots exceed the largest limit, 10. The filler -99 lies outside the dst range -5..100, so
    // a slot counted but never written fails the edge search below.
    std::vector<int64_t> a(16, -99), b(16, -99);
    int32_t ca = -1, cb = -1;
    int ra = csc_children(idx, node, limit, a.data(), &ca, err, sizeof err, t);
    int rb = csc_children(idx, node, limit, b.data(), &cb, err, sizeof err, t);
    VADUZ_FUZZ_CHECK(ra == 0 && rb == 0 && ca == cb);
    // A limit of -1 must yield a count of 0.
    VADUZ_FUZZ_CHECK(ca >= 0 && ca <= std::max(limit, 0));
    for (int32_t i = 0; i < ca; ++i) {
      VADUZ_FUZZ_CHECK(a[i] == b[i]);
      bool found = false;
      for (size_t k = 0; k < src.size() && !found; ++k) found = src[k] == node && dst[k] == a[i];
      VADUZ_FUZZ_CHECK(found);
    }
  }
  csc_free(idx);
  return 0;
}
