// Reference random-walk counter: uniform walks over a CSR graph the host
// passes directly, drawn from one StdRng091, so that the counts can be
// compared value for value with another implementation of the same walk
// driven by the same published generator.
#pragma once

#include <cstdint>

namespace relgraph {

// Runs n_walks walks of up to walk_length steps from `start`.  A walk counts
// its current node (when mask marks it) and then steps to a uniformly drawn
// neighbour, ending at a node without neighbours or after walk_length steps;
// the destination of the last step is drawn but not counted.  All walks share
// one generator seeded with `seed`, in order.
//
// counts[v] (n_nodes entries) receives the number of counted positions on v,
// saturating at INT32_MAX.  Returns 0 on success.  Returns 1 and writes
// nothing when n_nodes <= 0, a pointer is null, start, n_walks or
// walk_length is negative, start >= n_nodes, or the adjacency is malformed:
// indptr must start at or above 0 and never decrease, and every neighbour in
// indices[indptr[0] .. indptr[n_nodes]) must lie in [0, n_nodes).  The whole
// adjacency is checked before anything is written, at a cost linear in its
// size; indices must hold at least indptr[n_nodes] entries.
int32_t reference_walk_counts(int32_t n_nodes, const int32_t* indptr, const int32_t* indices,
                              int32_t start, const uint8_t* mask, uint64_t seed, int32_t n_walks,
                              int32_t walk_length, int32_t* counts);

}  // namespace relgraph
