// Construction and adjacency export of the relational graph.
#include "graph/graph.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <utility>

#include "common/hugepages.h"

namespace relgraph {

namespace {

// Process-wide graph numbering: the first graph gets 1.  Per-thread caches
// key on this id because a freed graph's address may be reused.
int64_t next_graph_id() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Turns per-node counts (in slots 1..n) into offsets; slot 0 stays 0.
void prefix_sum(std::vector<Offset>& indptr) {
  for (size_t v = 1; v < indptr.size(); ++v) indptr[v] += indptr[v - 1];
}

// Assembly reads these arrays at random: on 2 MiB pages a million-row graph
// spans a few hundred TLB entries instead of tens of thousands.  The storage
// is advised before its first write.
template <class T>
void copy_huge(std::vector<T>& v, const T* src, int64_t n) {
  const auto count = static_cast<size_t>(n);
  if (count * sizeof(T) >= 2 * vaduz::kHugePage) {
    v.reserve(count);
    vaduz::advise_huge_pages(v.data(), count * sizeof(T));
  }
  v.assign(src, src + count);
}

}  // namespace

template <class Edge>
Graph::Graph(int64_t n, const double* times_in, const int32_t* cells_in,
             const int32_t* table_ids_in, const uint8_t* same_table_only_in, int64_t m,
             const Edge* edge_src, const Edge* edge_dst)
    : id(next_graph_id()), n_nodes(n) {
  copy_huge(times, times_in, n);
  copy_huge(cells, cells_in, n);
  copy_huge(table_ids, table_ids_in, n);
  copy_huge(same_table_only, same_table_only_in, n);
  vaduz::resize_huge(parent_indptr, static_cast<size_t>(n) + 1);
  vaduz::resize_huge(parents, static_cast<size_t>(m));
  vaduz::resize_huge(child_indptr, static_cast<size_t>(n) + 1);
  vaduz::resize_huge(children, static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k) {
    ++parent_indptr[edge_dst[k] + 1];
    ++child_indptr[edge_src[k] + 1];
  }
  prefix_sum(parent_indptr);
  prefix_sum(child_indptr);

  // Scatter with the offsets themselves as cursors, filling each group from
  // its end: slot v + 1 holds the end of group v and counts down to its
  // start, so no copy of the offsets is held beside the edges.  The order
  // within a group does not matter: both kinds of group are sorted below.
  for (int64_t k = 0; k < m; ++k) {
    parents[--parent_indptr[edge_dst[k] + 1]] = static_cast<Node>(edge_src[k]);
    children[--child_indptr[edge_src[k] + 1]] = static_cast<Node>(edge_dst[k]);
  }
  // Slot v + 1 now holds the start of group v: shift to slot v.
  for (std::vector<Offset>* indptr : {&parent_indptr, &child_indptr}) {
    std::copy(indptr->begin() + 1, indptr->end(), indptr->begin());
    indptr->back() = static_cast<Offset>(m);
  }

  // Children sort by (timeless first, time, node number).  The order is total
  // up to repeated node numbers, which are indistinguishable, so an unstable
  // sort gives the same groups as a stable one.  Each group's keys are
  // gathered first: the times lie scattered over the node array, and
  // independent loads let those cache misses overlap.
  struct ChildKey {
    bool timed;
    double time;
    Node node;
    bool operator<(const ChildKey& o) const {
      if (timed != o.timed) return !timed;
      if (timed && time != o.time) return time < o.time;
      return node < o.node;
    }
  };
  std::vector<ChildKey> keys;
  for (int64_t v = 0; v < n; ++v) {
    auto pb = parents.begin() + parent_indptr[v];
    auto pe = parents.begin() + parent_indptr[v + 1];
    if (pe - pb > 1) std::sort(pb, pe);

    auto cb = children.begin() + child_indptr[v];
    auto ce = children.begin() + child_indptr[v + 1];
    if (ce - cb < 2) continue;
    keys.clear();
    for (auto it = cb; it != ce; ++it) {
      const double tc = times[*it];
      keys.push_back({!std::isnan(tc), tc, *it});
    }
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) cb[static_cast<ptrdiff_t>(i)] = keys[i].node;
  }
  std::vector<ChildKey>().swap(keys);  // not held while the index is built
  vaduz::resize_huge(last_parent, static_cast<size_t>(n));
  for (int64_t v = 0; v < n; ++v) {
    const int64_t end = parent_indptr[v + 1];
    last_parent[v] = parent_indptr[v] < end ? parents[static_cast<size_t>(end - 1)] : Node{-1};
  }
  index_busy_rows();
}

template Graph::Graph(int64_t, const double*, const int32_t*, const int32_t*, const uint8_t*,
                      int64_t, const int64_t*, const int64_t*);
template Graph::Graph(int64_t, const double*, const int32_t*, const int32_t*, const uint8_t*,
                      int64_t, const int32_t*, const int32_t*);

void Graph::index_busy_rows() {
  // Positions are 32-bit; samples cannot draw from 2^31 children anyway.
  auto indexed = [&](int64_t v) {
    const int64_t b = child_indptr[v], e = child_indptr[v + 1];
    if (e - b < kBusyChildren || e - b > INT32_MAX) return false;
    for (int64_t k = b; k < e; ++k) {
      if (same_table_only[static_cast<size_t>(children[static_cast<size_t>(k)])] != 0) return true;
    }
    return false;  // every child is free: no index needed
  };
  // Sized exactly first, so that building the index never holds more than it.
  size_t rows = 0, positions = 0;
  for (int64_t v = 0; v < n_nodes; ++v) {
    if (indexed(v)) {
      ++rows;
      positions += static_cast<size_t>(child_indptr[v + 1] - child_indptr[v]);
    }
  }
  if (rows == 0) return;
  busy_nodes.reserve(rows);
  busy_offsets.reserve(2 * rows + 1);
  busy_pos.reserve(positions);
  busy_offsets.push_back(0);
  std::vector<std::pair<int32_t, uint32_t>> same;  // (table id, position)
  for (int64_t v = 0; v < n_nodes; ++v) {
    if (!indexed(v)) continue;
    const int64_t b = child_indptr[v], e = child_indptr[v + 1];
    same.clear();
    for (int64_t k = b; k < e; ++k) {
      const size_t c = static_cast<size_t>(children[static_cast<size_t>(k)]);
      const auto pos = static_cast<uint32_t>(k - b);
      if (same_table_only[c] == 0) {
        busy_pos.push_back(pos);
      } else {
        same.emplace_back(table_ids[c], pos);
      }
    }
    std::sort(same.begin(), same.end());
    busy_nodes.push_back(v);
    busy_offsets.push_back(static_cast<int64_t>(busy_pos.size()));
    for (const auto& s : same) busy_pos.push_back(s.second);
    busy_offsets.push_back(static_cast<int64_t>(busy_pos.size()));
  }
}

void Graph::adjacency(bool want_children, int64_t* indptr_out, int64_t* indices_out) const {
  const std::vector<Offset>& indptr = want_children ? child_indptr : parent_indptr;
  const std::vector<Node>& indices = want_children ? children : parents;
  std::copy(indptr.begin(), indptr.end(), indptr_out);
  std::copy(indices.begin(), indices.end(), indices_out);
}

}  // namespace relgraph
