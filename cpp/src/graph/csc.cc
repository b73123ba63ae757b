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
  // (source, time) without a global sort or an edge-number array.
  for (int64_t k = 0; k < m; ++k) {
    const int64_t s = sources[k];
    if (s >= 0 && s < n_nodes) ++indptr[s + 1];
  }
  for (int64_t v = 0; v < n_nodes; ++v) indptr[v + 1] += indptr[v];
  const int64_t kept = indptr[n_nodes];

  // Scatter in input order straight into the final arrays.
  targets.resize(static_cast<size_t>(kept));
  edge_times.resize(static_cast<size_t>(kept));
  {
    std::vector<int64_t> cursor(indptr.begin(), indptr.end() - 1);
    for (int64_t k = 0; k < m; ++k) {
      const int64_t s = sources[k];
      if (s < 0 || s >= n_nodes) continue;
      const int64_t slot = cursor[s]++;
      targets[slot] = targets_in[k];
      edge_times[slot] = times[k];
    }
  }
  // NaN first, then ascending time: a strict weak order even with NaNs.
  auto earlier = [](double a, double b) {
    if (std::isnan(b)) return false;
    return std::isnan(a) || a < b;
  };
  struct Edge {
    double time;
    int64_t target;
  };
  std::vector<Edge> group;
  for (int64_t v = 0; v < n_nodes; ++v) {
    const int64_t b = indptr[v], e = indptr[v + 1];
    if (e - b < 2 || std::is_sorted(edge_times.begin() + b, edge_times.begin() + e, earlier))
      continue;
    group.clear();
    for (int64_t i = b; i < e; ++i) group.push_back({edge_times[i], targets[i]});
    auto by_time = [&](const Edge& x, const Edge& y) { return earlier(x.time, y.time); };
    if (group.size() <= 32) {
      // Insertion sort: stable, and no temporary buffer for the many small
      // groups.
      for (size_t i = 1; i < group.size(); ++i) {
        const Edge x = group[i];
        size_t j = i;
        for (; j > 0 && by_time(x, group[j - 1]); --j) group[j] = group[j - 1];
        group[j] = x;
      }
    } else {
      std::stable_sort(group.begin(), group.end(), by_time);
    }
    for (int64_t i = b; i < e; ++i) {
      edge_times[i] = group[i - b].time;
      targets[i] = group[i - b].target;
    }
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
