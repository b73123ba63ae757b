// The reference random-walk counter.
#include <cstdint>
#include <limits>

#include "graph/rng.h"
#include "graph/walk.h"

namespace relgraph {

namespace {

// The walk indexes indices[] by offsets and nodes by neighbours, so a single
// bad entry would read outside the host's arrays; reject the graph first.
bool adjacency_is_sound(int32_t n, const int32_t* indptr, const int32_t* indices) {
  if (indptr[0] < 0) return false;
  for (int32_t v = 0; v < n; ++v)
    if (indptr[v + 1] < indptr[v]) return false;
  for (int32_t i = indptr[0]; i < indptr[n]; ++i)
    if (indices[i] < 0 || indices[i] >= n) return false;
  return true;
}

}  // namespace

int32_t reference_walk_counts(int32_t n_nodes, const int32_t* indptr, const int32_t* indices,
                              int32_t start, const uint8_t* mask, uint64_t seed, int32_t n_walks,
                              int32_t walk_length, int32_t* counts) {
  if (n_nodes <= 0) return 1;
  if (indptr == nullptr || indices == nullptr || mask == nullptr || counts == nullptr) return 1;
  if (start < 0 || n_walks < 0 || walk_length < 0 || start >= n_nodes) return 1;
  if (!adjacency_is_sound(n_nodes, indptr, indices)) return 1;

  for (int32_t v = 0; v < n_nodes; ++v) counts[v] = 0;
  relrng::StdRng091 rng(seed);
  if (n_walks == 0 || walk_length == 0) return 0;
  for (int32_t w = 0; w < n_walks; ++w) {
    int32_t v = start;
    int32_t steps = 0;
    for (;;) {
      if (mask[v] != 0 && counts[v] != std::numeric_limits<int32_t>::max()) ++counts[v];
      const int32_t lo = indptr[v], hi = indptr[v + 1];
      if (lo == hi) break;
      const uint32_t d = rng.uniform_below(static_cast<uint32_t>(hi - lo));
      v = indices[lo + static_cast<int32_t>(d)];
      if (++steps == walk_length) break;
    }
  }
  return 0;
}

}  // namespace relgraph
