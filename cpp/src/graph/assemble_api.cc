// Exported context assembly.
#include <stdexcept>

#include "common/errbuf.h"
#include "graph/graph.h"
#include "vaduz_u.h"

extern "C" {

// Validates the caller's buffers, packs the sampling limits into a policy, and has the graph write
// its rows straight into the caller's arrays. Status travels by return value and the row count
// through out_count, so a count is never mistaken for an error code.
int32_t rel_graph_assemble(void* graph, int64_t target, const uint8_t* mask,
                           int32_t max_context_cells, int32_t max_seed_cells, int32_t max_children,
                           int32_t num_walks, int32_t walk_length, uint64_t seed,
                           uint8_t recent_first, int64_t pool_start, int64_t pool_size,
                           int64_t* out_nodes, uint8_t* out_flags, int32_t max_nodes,
                           int32_t* out_count, char* err, size_t err_len, double time) {
  // Every check and the assembly run inside the lambda, because an exception must not unwind into
  // a C caller.
  return vaduz::guarded<int32_t>(err, err_len, 1, vaduz::Fill::kNone, [&]() -> int32_t {
    if (graph == nullptr) throw std::invalid_argument("null graph");
    if (out_nodes == nullptr || out_flags == nullptr || out_count == nullptr) {
      throw std::invalid_argument("null output buffer");
    }
    if (max_nodes <= 0) throw std::invalid_argument("max_nodes must be positive");
    // Positional initialisation: the order must match Policy's fields. Any nonzero recent_first
    // byte, 2 as much as 1, becomes true.
    const relgraph::Policy policy{max_context_cells, max_seed_cells, max_children,     num_walks,
                                  walk_length,       seed,           recent_first != 0};
    const int32_t c = static_cast<const relgraph::Graph*>(graph)->assemble(
        target, time, mask, policy, pool_start, pool_size, out_nodes, out_flags, max_nodes);
    // Both negative codes throw before out_count is written, so these failures leave the caller's
    // old count in place.
    if (c == -2) {
      throw std::length_error(
          "max_nodes is smaller than the assembled context; emitted rows are not "
          "bounded by max_context_cells (an all-null row costs no cells)");
    }
    if (c == -1) throw std::out_of_range("target node out of range");
    *out_count = c;
    return 0;
  });
}

}  // extern "C"
