// Exported C functions of the graph family.
#include <stdexcept>

#include "common/errbuf.h"
#include "graph/csc.h"
#include "graph/graph.h"
#include "graph/rng.h"
#include "graph/walk.h"
#include "vaduz_u.h"

namespace {

using vaduz::Fill;
using vaduz::guarded;

// Used inside the lambdas run by guarded, which has the err buffer, so a failed check needs no
// cleanup or return code of its own.
[[noreturn]] void fail(const char* msg) { throw std::runtime_error(msg); }

// Both edge widths take the same checks in the same order, so a caller sees
// the same message whichever builder it uses.
template <class Edge>
void* build_graph(int64_t n_nodes, const double* times, const int32_t* cells,
                  const int32_t* table_ids, const uint8_t* same_table_only, int64_t n_edges,
                  const Edge* edge_src, const Edge* edge_dst, char* err, size_t err_len) {
  return guarded<void*>(err, err_len, nullptr, Fill::kNone, [&]() -> void* {
    if (n_nodes <= 0) fail("n_nodes must be positive");
    // Checked before any edge is read. Ids run up to n_nodes - 1, so at the limit the largest is
    // 2147483646 and still fits the int32_t endpoints of the narrow builder.
    if (n_nodes > relgraph::kMaxNodes)
      fail("n_nodes is past the limit of a graph, 2147483647 (2^31 - 1) nodes");
    // At least one node exists by now, so the node arrays are required even for a graph without
    // edges.
    if (times == nullptr || cells == nullptr || table_ids == nullptr || same_table_only == nullptr)
      fail("null node array");
    if (n_edges < 0) fail("n_edges cannot be negative");
    if (n_edges > relgraph::kMaxEdges)
      fail("n_edges is past the limit of a graph, 2147483647 (2^31 - 1) edges");
    // With n_edges == 0 both edge pointers may be null, since the loop below never runs.
    if (n_edges > 0 && (edge_src == nullptr || edge_dst == nullptr)) fail("null edge array");
    for (int64_t k = 0; k < n_edges; ++k) {
      // Context assembly indexes the per-node arrays with stored neighbours and does not check
      // them again, so bad ids must stop here. With n_nodes = 3, endpoints 0 to 2 pass while -1
      // and 3 fail. Self-loops and repeated edges pass this test.
      if (edge_src[k] < 0 || edge_src[k] >= n_nodes || edge_dst[k] < 0 || edge_dst[k] >= n_nodes)
        fail("edge endpoint out of range");
    }
    // Ownership goes to the caller as an opaque handle, to be released once with rel_graph_free.
    return new relgraph::Graph(n_nodes, times, cells, table_ids, same_table_only, n_edges, edge_src,
                               edge_dst);
  });
}

}  // namespace

extern "C" {

// Reports by return code alone: 1 for a negative n or a null array, 0 otherwise. The n == 0 test
// comes before the null test, so an empty batch may pass null pointers.
int32_t rt_stdrng_first_u64_batch(const uint64_t* seeds, int32_t n, uint64_t* out) {
  if (n < 0) return 1;
  if (n == 0) return 0;
  if (seeds == nullptr || out == nullptr) return 1;
  relrng::first_u64_batch(seeds, static_cast<size_t>(n), out);
  return 0;
}

void* rel_graph_build(int64_t n_nodes, const double* times, const int32_t* cells,
                      const int32_t* table_ids, const uint8_t* same_table_only, int64_t n_edges,
                      const int64_t* edge_src, const int64_t* edge_dst, char* err, size_t err_len) {
  return build_graph(n_nodes, times, cells, table_ids, same_table_only, n_edges, edge_src,
                     edge_dst, err, err_len);
}

void* rel_graph_build_i32(int64_t n_nodes, const double* times, const int32_t* cells,
                          const int32_t* table_ids, const uint8_t* same_table_only,
                          int64_t n_edges, const int32_t* edge_src, const int32_t* edge_dst,
                          char* err, size_t err_len) {
  // Edge is deduced as int32_t here; only the endpoint arrays are narrower, and n_edges stays
  // 64-bit.
  return build_graph(n_nodes, times, cells, table_ids, same_table_only, n_edges, edge_src,
                     edge_dst, err, err_len);
}

// Takes handles from either graph builder; null is a no-op. The void pointer carries no type, so a
// csc_build handle must go to csc_free instead.
void rel_graph_free(void* graph) { delete static_cast<relgraph::Graph*>(graph); }

// The builders refuse n_nodes <= 0, so 0 can only mean a null handle.
int64_t rel_graph_n_nodes(void* graph) {
  return graph == nullptr ? 0 : static_cast<const relgraph::Graph*>(graph)->n_nodes;
}

// Counts the stored child entries rather than repeating the n_edges given to the builder.
int64_t rel_graph_n_edges(void* graph) {
  if (graph == nullptr) return 0;
  return static_cast<int64_t>(static_cast<const relgraph::Graph*>(graph)->children.size());
}

// No buffer lengths are passed, so the caller must size both outputs beforehand. Any nonzero which
// selects the same direction. Returns 0 on success and 1 on failure.
int32_t rel_graph_adjacency(void* graph, int32_t which, int64_t* indptr_out, int64_t* indices_out,
                            char* err, size_t err_len) {
  return guarded<int32_t>(err, err_len, 1, Fill::kNone, [&]() -> int32_t {
    if (graph == nullptr) fail("null graph");
    if (indptr_out == nullptr || indices_out == nullptr) fail("null output buffer");
    static_cast<const relgraph::Graph*>(graph)->adjacency(which != 0, indptr_out, indices_out);
    return 0;
  });
}

void* csc_build(int64_t n_nodes, int64_t n_edges, const int64_t* sources, const int64_t* targets,
                const double* times, char* err, size_t err_len) {
  return guarded<void*>(err, err_len, nullptr, Fill::kNone, [&]() -> void* {
    if (n_edges > 0 && (sources == nullptr || targets == nullptr || times == nullptr))
      fail("null edge array with n_edges > 0");
    return new csc::CscAdjacency(n_nodes, n_edges, sources, targets, times);
  });
}

// Returns 0 on success, 1 for a null index or a failed lookup, and 2 for a missing out_child. Note
// that time is the last parameter, after the error buffer.
int32_t csc_children(void* index, int64_t node, int32_t limit, int64_t* out_child,
                     int32_t* out_count, char* err, size_t err_len, double time) {
  if (index == nullptr) {
    vaduz::write_error(err, err_len, "null index");
    return 1;
  }
  // A limit of 0 or less may come with a null out_child.
  if (limit >= 1 && out_child == nullptr) {
    vaduz::write_error(err, err_len, "null out_child with limit > 0");
    return 2;
  }
  return guarded<int32_t>(err, err_len, 1, Fill::kNone, [&]() -> int32_t {
    const int64_t k =
        static_cast<const csc::CscAdjacency*>(index)->children(node, time, limit, out_child);
    // The count is optional and is written only after the lookup succeeds, so on failure it keeps
    // its old value.
    if (out_count != nullptr) *out_count = static_cast<int32_t>(k);
    return 0;
  });
}

void csc_free(void* index) { delete static_cast<csc::CscAdjacency*>(index); }

// There is no error buffer here: the arguments are forwarded unchanged and the callee's code is
// returned as is.
int32_t rt_reference_walk_counts(int32_t n_nodes, const int32_t* indptr, const int32_t* indices,
                                 int32_t start, const uint8_t* mask, uint64_t seed, int32_t n_walks,
                                 int32_t walk_length, int32_t* counts) {
  return relgraph::reference_walk_counts(n_nodes, indptr, indices, start, mask, seed, n_walks,
                                         walk_length, counts);
}

}  // extern "C"
