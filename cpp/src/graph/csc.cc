// Construction and the newest-first query of the CSC adjacency index.
#include "graph/csc.h"

#include <algorithm>
#include <cmath>

namespace csc {

CscAdjacency::CscAdjacency(int64_t n, int64_t m, const int64_t* sources, const int64_t* targets_in,
                           const double* times)
    : n_nodes(std::max<int64_t>(n, 0)), indptr(static_cast<size_t>(n_nodes) + 1, 0) {
  if (m < 0) m = 0;
  // Counting sort by source keeps input order within a group; each group is
  // then stably sorted by time, which together is the stable sort by
  // (source, time).
  for (int64_t k = 0; k < m; ++k) {
    const int64_t s = sources[k];
    if (s >= 0 && s < n_nodes) ++indptr[s + 1];
  }
  for (int64_t v = 0; v < n_nodes; ++v) indptr[v + 1] += indptr[v];
  const int64_t kept = indptr[n_nodes];

  std::vector<int64_t> order(static_cast<size_t>(kept));
  {
    std::vector<int64_t> cursor(indptr.begin(), indptr.end() - 1);
    for (int64_t k = 0; k < m; ++k) {
      const int64_t s = sources[k];
      if (s >= 0 && s < n_nodes) order[cursor[s]++] = k;
    }
  }
  // NaN first, then ascending time: a strict weak order even with NaNs.
  auto earlier = [times](int64_t a, int64_t b) {
    const double ta = times[a], tb = times[b];
    if (std::isnan(tb)) return false;
    return std::isnan(ta) || ta < tb;
  };
  for (int64_t v = 0; v < n_nodes; ++v) {
    auto b = order.begin() + indptr[v], e = order.begin() + indptr[v + 1];
    if (e - b > 1 && !std::is_sorted(b, e, earlier)) std::stable_sort(b, e, earlier);
  }
  targets.resize(static_cast<size_t>(kept));
  edge_times.resize(static_cast<size_t>(kept));
  for (int64_t i = 0; i < kept; ++i) {
    targets[i] = targets_in[order[i]];
    edge_times[i] = times[order[i]];
  }
}

int64_t CscAdjacency::children(int64_t node, double time, int32_t limit, int64_t* out) const {
  if (limit < 1 || node < 0 || node >= n_nodes) return 0;
  const double* b = edge_times.data() + indptr[node];
  const double* e = edge_times.data() + indptr[node + 1];
  // The NaN prefix is always admitted; search the timed rest for the first
  // edge later than the cut-off.
  const double* timed = std::partition_point(b, e, [](double t) { return std::isnan(t); });
  const double* end = std::upper_bound(timed, e, time);
  const int64_t c = end - b;
  const int64_t k = std::min<int64_t>(c, limit);
  const int64_t* tg = targets.data() + indptr[node];
  for (int64_t i = 0; i < k; ++i) out[i] = tg[c - 1 - i];
  return k;
}

}  // namespace csc
