// A compact, time-sorted adjacency index over timestamped edges: for every
// source node the edge targets ordered by edge time, so that "the newest
// targets not later than t" is one binary search and a backwards copy.
#pragma once

#include <cstdint>
#include <vector>

namespace csc {

// Immutable after construction; any number of threads may query it.
//
// Within a source's group, edges whose time is NaN come first (they count as
// older than every timed edge), then timed edges by ascending time; equal
// times, and NaN times among themselves, keep their input order.  A NaN edge
// time therefore behaves as -infinity: the edge is admitted at every cut-off
// and returned after all admitted timed edges.
class CscAdjacency {
 public:
  // Edges whose source lies outside [0, n_nodes) are dropped; targets are
  // stored unchanged.  A negative n_nodes means no nodes; n_edges <= 0 means
  // no edges (the edge pointers are then not read).
  CscAdjacency(int64_t n_nodes, int64_t n_edges, const int64_t* sources, const int64_t* targets,
               const double* times);

  // Writes to out[0..k) the targets of the k newest edges of `node` whose
  // time is not later than `time`, newest first, with k <= limit, and
  // returns k.  Returns 0 without writing when limit < 1 or node is outside
  // [0, n).  A NaN cut-off imposes no limit: no edge time is greater than it.
  int64_t children(int64_t node, double time, int32_t limit, int64_t* out) const;

  int64_t n_nodes;                 // n >= 0
  std::vector<int64_t> indptr;     // n + 1 offsets into targets/edge_times
  std::vector<int64_t> targets;    // grouped by source node
  std::vector<double> edge_times;  // parallel to targets
};

}  // namespace csc
