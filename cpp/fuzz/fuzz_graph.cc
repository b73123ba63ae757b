// Graph building and context assembly on arrays decoded from the input,
// including invalid ones.  Assembly must be deterministic and bounded.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

// Decodes up to 48 nodes and 128 edges, builds the graph, checks its adjacency for both values of
// which, and assembles up to three contexts from it. Each context is requested twice with equal
// arguments and the answers are compared. The order of the in.range and in.take calls is the input
// format: adding, removing or moving one changes what saved inputs decode to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vaduz_fuzz::Input in(data, size);
  const int64_t n = in.range(0, 48);
  // Indexed by range(0, 6) here and again for t below, so both bounds must follow the length of
  // this table.
  const double kTimes[] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0, 2.0, 5.0, -3.0, 1e300};
  std::vector<double> times(n);
  std::vector<int32_t> cells(n), tables(n);
  std::vector<uint8_t> same_table(n);
  for (int64_t i = 0; i < n; ++i) {
    times[i] = kTimes[in.range(0, 6)];
    cells[i] = static_cast<int32_t>(in.range(-1, 6));
    tables[i] = static_cast<int32_t>(in.range(0, 3));
    same_table[i] = static_cast<uint8_t>(in.range(0, 1));
  }
  const int64_t m = in.range(0, 128);
  std::vector<int64_t> src(m), dst(m);
  for (int64_t k = 0; k < m; ++k) {
    // With n = 10 an endpoint is x % 12 - 1, so -1 and 10 are the values that name no node.
    src[k] = in.range(-1, n);  // the ends are occasionally out of range
    dst[k] = in.range(-1, n);
  }
  char err[512];
  void* g = rel_graph_build(n, times.data(), cells.data(), tables.data(), same_table.data(), m,
                            src.data(), dst.data(), err, sizeof err);
  if (!g) return 0;
  VADUZ_FUZZ_CHECK(rel_graph_n_nodes(g) == n && rel_graph_n_edges(g) == m);

  // The spare slot when m is 0 keeps indices.data() pointing at a real element.
  std::vector<int64_t> indptr(n + 1), indices(m > 0 ? m : 1);
  for (int32_t which : {0, 1}) {
    VADUZ_FUZZ_CHECK(rel_graph_adjacency(g, which, indptr.data(), indices.data(), err, sizeof err) == 0);
    // The last offset is the edge total, so a dropped or doubled edge shows up here.
    VADUZ_FUZZ_CHECK(indptr[0] == 0 && indptr[n] == m);
  }

  std::vector<uint8_t> mask(n);
  for (auto& b : mask) b = static_cast<uint8_t>(in.range(0, 1));
  // Exhausted input decodes each range to its lower bound, so further rounds would only repeat one
  // set of arguments.
  for (int rep = 0; rep < 3 && !in.empty(); ++rep) {
    const int64_t target = in.range(-1, n);
    const int32_t ctx = static_cast<int32_t>(in.range(-1, 40));
    const int32_t seed_cells = static_cast<int32_t>(in.range(-1, 20));
    const int32_t children = static_cast<int32_t>(in.range(-1, 5));
    const int32_t walks = static_cast<int32_t>(in.range(0, 4));
    const int32_t walk_len = static_cast<int32_t>(in.range(0, 4));
    const uint64_t seed = in.take<uint64_t>();
    const uint8_t recent = static_cast<uint8_t>(in.range(0, 1));
    const int64_t pool_start = in.range(-1, n);
    const int64_t pool_size = in.range(-1, n + 1);
    const int32_t max_nodes = static_cast<int32_t>(in.range(0, 64));
    const double t = kTimes[in.range(0, 6)];
    const uint8_t* mk = in.range(0, 3) == 0 ? nullptr : mask.data();
    // 64 is also the upper bound of max_nodes; raising that bound means enlarging these buffers.
    std::vector<int64_t> a(64), b(64);
    std::vector<uint8_t> fa(64), fb(64);
    // -7 fails the ca >= 0 check, which catches a success that did not write the count.
    int32_t ca = -7, cb = -7;
    int ra = rel_graph_assemble(g, target, mk, ctx, seed_cells, children, walks, walk_len, seed, recent,
                                pool_start, pool_size, a.data(), fa.data(), max_nodes, &ca, err,
                                sizeof err, t);
    int rb = rel_graph_assemble(g, target, mk, ctx, seed_cells, children, walks, walk_len, seed, recent,
                                pool_start, pool_size, b.data(), fb.data(), max_nodes, &cb, err,
                                sizeof err, t);
    VADUZ_FUZZ_CHECK(ra == rb);
    if (ra == 0) {
      VADUZ_FUZZ_CHECK(ca == cb && ca >= 0 && ca <= max_nodes);
      for (int32_t i = 0; i < ca; ++i) {
        VADUZ_FUZZ_CHECK(a[i] == b[i] && fa[i] == fb[i]);
        VADUZ_FUZZ_CHECK(a[i] >= 0 && a[i] < n);
      }
    }
  }
  rel_graph_free(g);
  return 0;
}
