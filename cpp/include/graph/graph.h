// An immutable, in-memory graph of database rows: one node per row (time,
// cell count, table id, same-table-only flag) and one directed edge per
// foreign-key link.  Edge k runs from edge_src[k] (the parent) to
// edge_dst[k] (the child).
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

namespace relgraph {

// Node numbers and edge offsets as the graph stores them: 32 bits, so that
// the adjacency of a hundred-million-row database costs half of what 64 bits
// would.  Every interface still speaks int64_t; the exported builder refuses
// more nodes or edges than these hold.
using Node = int32_t;
using Offset = int32_t;
constexpr int64_t kMaxNodes = INT32_MAX;
constexpr int64_t kMaxEdges = INT32_MAX;

// Budgets and switches of one context assembly.
struct Policy {
  int32_t max_context_cells;  // cells for the whole context
  int32_t max_seed_cells;     // cells one expansion may spend
  int32_t max_children;       // freely sampled children queued per node
  int32_t num_walks;          // random walks from the target
  int32_t walk_length;        // maximum steps per walk
  uint64_t seed;              // seed of every random choice
  bool recent_first;          // order walk-visited nodes by recency first
};

// Fields are public for the sampler's scans but never change after
// construction; share a Graph only through const references.
//
// Invariants: both offset arrays start at 0, never decrease and end at m;
// every stored node number lies in [0, n).  Parallel edges and self-loops
// are kept.
class Graph {
 public:
  // Copies every array; performs no validation (the exported builder does).
  // Arrays of n_nodes entries; edge arrays of n_edges entries.  Edge
  // endpoints come as int64_t or int32_t (built for both in graph.cc): a
  // host with fewer than 2^31 nodes can hand over half the bytes.
  template <class Edge>
  Graph(int64_t n_nodes, const double* times, const int32_t* cells, const int32_t* table_ids,
        const uint8_t* same_table_only, int64_t n_edges, const Edge* edge_src,
        const Edge* edge_dst);

  // Copies one adjacency structure into caller arrays of n + 1 and m slots:
  // the children when `children` is true, otherwise the parents.
  void adjacency(bool children, int64_t* indptr_out, int64_t* indices_out) const;

  // Assembles the bounded, time-respecting context of `target` at `time`.
  // Returns the context size c <= max_nodes with nodes and focus flags
  // written to the first c slots, -1 for a target outside [0, n) and -2 when
  // the context has more than max_nodes entries (nothing written).  `mask` is
  // null or has n entries.
  int32_t assemble(int64_t target, double time, const uint8_t* mask, const Policy& policy,
                   int64_t pool_start, int64_t pool_size, int64_t* out_nodes, uint8_t* out_flags,
                   int32_t max_nodes) const;

  int64_t id;                  // process-unique, from 1; tells graphs apart in caches
  int64_t n_nodes;             // n >= 1
  std::vector<double> times;   // NaN: the row has no time
  std::vector<int32_t> cells;  // cost of the row in a context
  std::vector<int32_t> table_ids;
  std::vector<uint8_t> same_table_only;  // nonzero: child only of own table
  // parents of v: parents[parent_indptr[v] .. parent_indptr[v + 1]),
  // each group ascending by node number.
  std::vector<Offset> parent_indptr;
  std::vector<Node> parents;
  // children of v: children[child_indptr[v] .. child_indptr[v + 1]), each
  // group ordered NaN-time nodes first (ascending node number), then by
  // ascending time, ties by ascending node number.  So the children whose
  // time is NaN or <= t always form a prefix of the group.
  std::vector<Offset> child_indptr;
  std::vector<Node> children;

  // Busy rows: an index over the large child groups that hold same-table-only
  // children, so that an expansion samples such a row's free children and
  // finds its same-table ones without reading the whole group.  Groups of
  // fewer than kBusyChildren children are scanned instead, and large groups
  // without same-table-only children need no index (every child is free).
  //
  // Node busy_nodes[i] (ascending) owns busy_pos[busy_offsets[2i] ..
  // busy_offsets[2i + 2]): first the positions within its group of its free
  // children, ascending, up to busy_offsets[2i + 1]; then the positions of
  // its same-table-only children ordered by (table id, position).
  static constexpr int64_t kBusyChildren = 64;
  std::vector<int64_t> busy_nodes;
  std::vector<int64_t> busy_offsets;  // 2 * busy_nodes.size() + 1 entries, or none
  std::vector<uint32_t> busy_pos;

  // last_parent[v]: v's highest-numbered parent (the last of its group), or
  // -1 when v has none.  An expansion follows that parent first, so this
  // copy lets it find the next row without first reading v's offsets.
  std::vector<Node> last_parent;

 private:
  // Builds busy_nodes, busy_offsets and busy_pos from the sorted groups.
  void index_busy_rows();
};

}  // namespace relgraph
