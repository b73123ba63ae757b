// Context assembly: the worked six-node example, the cell budgets, the time
// and table rules for children, walks and pool draws, the exported wrapper's
// checks and messages, reproducibility across threads and per-thread cache
// reuse, and agreement with a plain reference (graph_assemble_reference.h)
// on graphs with busy rows, many parents and large pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.h"
#include "graph/rng.h"
#include "graph_assemble_reference.h"
#include "vaduz_u.h"

namespace {

using relgraph::Graph;
using relgraph::Policy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Flat node and edge arrays; every row costs one cell, sits in table 0 and
// may be sampled freely unless a test says otherwise.
struct Input {
  std::vector<double> times;
  std::vector<int32_t> cells;
  std::vector<int32_t> table_ids;
  std::vector<uint8_t> same_table_only;
  std::vector<int64_t> src, dst;

  explicit Input(std::vector<double> t)
      : times(std::move(t)),
        cells(times.size(), 1),
        table_ids(times.size(), 0),
        same_table_only(times.size(), 0) {}

  void edge(int64_t parent, int64_t child) {
    src.push_back(parent);
    dst.push_back(child);
  }
  int64_t n() const { return static_cast<int64_t>(times.size()); }
  Graph graph() const {
    return Graph(n(), times.data(), cells.data(), table_ids.data(), same_table_only.data(),
                 static_cast<int64_t>(src.size()), src.data(), dst.data());
  }
};

Policy make_policy(uint64_t seed) {
  Policy p{};
  p.max_context_cells = 100;
  p.max_seed_cells = 100;
  p.max_children = 100;
  p.num_walks = 0;
  p.walk_length = 0;
  p.seed = seed;
  p.recent_first = false;
  return p;
}

struct Result {
  int32_t rc = 0;
  std::vector<int64_t> nodes;
  std::vector<uint8_t> flags;
  bool operator==(const Result&) const = default;
};

struct Query {
  int64_t target;
  double time;
  const uint8_t* mask = nullptr;
  int64_t pool_start = 0;
  int64_t pool_size = 0;
  int32_t max_nodes = 1 << 16;
};

Result run(const Graph& g, const Query& q, const Policy& p) {
  Result r;
  std::vector<int64_t> nodes(static_cast<size_t>(q.max_nodes), -7);
  std::vector<uint8_t> flags(static_cast<size_t>(q.max_nodes), 7);
  r.rc = g.assemble(q.target, q.time, q.mask, p, q.pool_start, q.pool_size, nodes.data(),
                    flags.data(), q.max_nodes);
  const size_t c = r.rc > 0 ? static_cast<size_t>(r.rc) : 0;
  r.nodes.assign(nodes.begin(), nodes.begin() + c);
  r.flags.assign(flags.begin(), flags.begin() + c);
  return r;
}

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The six-row example: node 3 is the target's parent, nodes 1, 2, 5 are
// children not later than the target, node 4 (time 12) is later.
Input worked_example() {
  Input in({10, 5, 7, kNaN, 12, 3});
  in.cells = {2, 1, 1, 1, 1, 1};
  in.table_ids = {0, 1, 1, 2, 1, 1};
  in.edge(3, 0);
  for (int64_t c : {1, 2, 4, 5}) in.edge(0, c);
  return in;
}

TEST(Assemble, WorkedExample) {
  const Graph g = worked_example().graph();
  struct Case {
    uint64_t seed;
    std::vector<int64_t> nodes;
  };
  const Case kCases[] = {{42, {0, 3, 1, 5}}, {7, {0, 3, 2, 5}}};
  for (const Case& c : kCases) {
    Policy p = make_policy(c.seed);
    p.max_children = 2;
    const Result r = run(g, {.target = 0, .time = 10, .max_nodes = 10}, p);
    EXPECT_EQ(r.rc, 4) << "seed " << c.seed;
    EXPECT_EQ(r.nodes, c.nodes) << "seed " << c.seed;
    EXPECT_EQ(r.flags, std::vector<uint8_t>(4, 1)) << "seed " << c.seed;
  }
}

// A chain 2 -> 1 -> 0 with target 0: the target's first cell is charged up
// front, each expansion spends against its own budget, and the context stops
// growing once the charged cells reach the context budget.
TEST(Assemble, CellBudgets) {
  struct Case {
    const char* name;
    int32_t target_cells, parent_cells;
    int32_t max_context_cells, max_seed_cells;
    std::vector<int64_t> nodes;
  };
  const Case kCases[] = {
      {"context budget 1 admits nothing", 1, 1, 1, 100, {}},
      {"context budget 0 admits nothing", 1, 1, 0, 100, {}},
      {"negative context budget", 1, 1, -5, 100, {}},
      {"target of 3 fills a budget of 3", 3, 1, 3, 100, {0}},
      {"target of 3 charged 2, then parent", 3, 1, 4, 100, {0, 1}},
      {"last entrant may overshoot", 1, 5, 3, 100, {0, 1}},
      {"all-null target costs nothing", 0, 1, 2, 100, {0, 1}},
      {"one-cell target costs nothing", 1, 1, 2, 100, {0, 1}},
      {"two-cell target costs one", 2, 1, 2, 100, {0}},
      {"all-null parent costs nothing", 2, 0, 3, 100, {0, 1, 2}},
      {"seed budget equal to target refuses it", 3, 1, 100, 3, {}},
      {"seed budget below target refuses it", 3, 1, 100, 1, {}},
      {"seed budget stops at parent", 3, 1, 100, 4, {0}},
      {"seed budget admits parent", 3, 1, 100, 5, {0, 1}},
      {"seed budget admits chain", 3, 1, 100, 6, {0, 1, 2}},
  };
  Input in({10, 9, 8});
  in.edge(1, 0);
  in.edge(2, 1);
  for (const Case& c : kCases) {
    in.cells[0] = c.target_cells;
    in.cells[1] = c.parent_cells;
    const Graph g = in.graph();
    Policy p = make_policy(1);
    p.max_context_cells = c.max_context_cells;
    p.max_seed_cells = c.max_seed_cells;
    const Result r = run(g, {.target = 0, .time = 10}, p);
    EXPECT_EQ(r.rc, static_cast<int32_t>(c.nodes.size())) << c.name;
    EXPECT_EQ(r.nodes, c.nodes) << c.name;
  }
}

// Every expansion spends against a budget of its own: a pool seed still
// enters after the target's expansion ran out, and passes through the
// already-processed target without reprocessing it.
TEST(Assemble, EachExpansionHasItsOwnSeedBudget) {
  // 1 -> 0 (target, 3 cells), 0 -> 2 and 3 -> 2; the pool is {2}.
  Input in({10, 10, 5, 10});
  in.cells = {3, 1, 1, 1};
  in.edge(1, 0);
  in.edge(0, 2);
  in.edge(3, 2);
  const Graph g = in.graph();
  struct Case {
    int32_t max_seed_cells;
    std::vector<int64_t> nodes;
    std::vector<uint8_t> flags;
  };
  const Case kCases[] = {
      {2, {2}, {0}},                    // target refused; seed 2 alone, parent 3 over budget
      {4, {0, 2, 3}, {1, 0, 0}},        // target's parent 1 would reach 3 + 1 = 4
      {5, {0, 1, 2, 3}, {1, 1, 0, 0}},  // child 2 would reach 3 + 1 + 1 = 5
  };
  for (const Case& c : kCases) {
    Policy p = make_policy(3);
    p.max_seed_cells = c.max_seed_cells;
    const Result r = run(g, {.target = 0, .time = 10, .pool_start = 2, .pool_size = 1}, p);
    EXPECT_EQ(r.nodes, c.nodes) << c.max_seed_cells;
    EXPECT_EQ(r.flags, c.flags) << c.max_seed_cells;
  }
}

TEST(Assemble, TargetOutOfRange) {
  const Graph g = worked_example().graph();
  for (int64_t target : {int64_t{-1}, int64_t{6}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(run(g, {.target = target, .time = 10}, make_policy(1)).rc, -1) << target;
  }
}

TEST(Assemble, ContextLargerThanMaxNodesWritesNothing) {
  const Graph g = worked_example().graph();
  std::vector<int64_t> nodes(3, -7);
  std::vector<uint8_t> flags(3, 7);
  Policy p = make_policy(42);
  p.max_children = 2;
  EXPECT_EQ(g.assemble(0, 10, nullptr, p, 0, 0, nodes.data(), flags.data(), 3), -2);
  EXPECT_EQ(nodes, std::vector<int64_t>(3, -7));
  EXPECT_EQ(flags, std::vector<uint8_t>(3, 7));
  EXPECT_EQ(run(g, {.target = 0, .time = 10, .max_nodes = 4}, p).rc, 4);
}

// Children later than the expansion's anchor never enter through it; rows
// without a time always may; a seed without a time admits every child.
TEST(Assemble, ChildTimesAgainstAnchor) {
  //              0   1   2   3     4
  Input in({10, 5, 12, kNaN, 10});
  for (int64_t c : {1, 2, 3, 4}) in.edge(0, c);
  struct Case {
    double target_time;
    std::vector<int64_t> members;
  };
  const Case kCases[] = {
      {10, {0, 1, 3, 4}},      // 12 is later; equal time is admitted
      {4, {0, 3}},             // only the timeless child
      {kNaN, {0, 1, 2, 3, 4}}  // no anchor time: everything
  };
  for (const Case& c : kCases) {
    in.times[0] = c.target_time;
    const Graph g = in.graph();
    for (uint64_t seed = 0; seed < 16; ++seed) {
      const Result r = run(g, {.target = 0, .time = 10}, make_policy(seed));
      EXPECT_EQ(sorted(r.nodes), c.members) << c.target_time << " seed " << seed;
    }
  }
}

// Same-table-only children follow the anchor's table: they are queued
// whatever max_children says when the table matches and dropped otherwise.
// The anchor is each expansion's own seed, not the target.
TEST(Assemble, SameTableChildren) {
  // Target 0 (table 0) has children 1 (same-table, table 0), 2 (same-table,
  // table 1) and 3 (free).  Node 4 (table 1) is a pool seed with child 2.
  Input in({10, 5, 5, 5, 5});
  in.table_ids = {0, 0, 1, 0, 1};
  in.same_table_only = {0, 1, 1, 0, 0};
  for (int64_t c : {1, 2, 3}) in.edge(0, c);
  in.edge(4, 2);
  const Graph g = in.graph();
  struct Case {
    int32_t max_children;
    int64_t pool_size;
    std::vector<int64_t> members;
  };
  const Case kCases[] = {
      {0, 0, {0, 1}},
      {-1, 0, {0, 1}},
      {100, 0, {0, 1, 3}},
      {0, 1, {0, 1, 2, 4}},  // pool seed 4 is of table 1: its child 2 enters
  };
  for (const Case& c : kCases) {
    for (uint64_t seed = 0; seed < 8; ++seed) {
      Policy p = make_policy(seed);
      p.max_children = c.max_children;
      const Result r =
          run(g, {.target = 0, .time = 10, .pool_start = 4, .pool_size = c.pool_size}, p);
      EXPECT_EQ(sorted(r.nodes), c.members) << c.max_children << " seed " << seed;
    }
  }
}

// With five free children and max_children = 2, the two queued children are
// those drawn by rand_sample(5, 2) from the context generator, right after
// the one-entry draw that picks the target itself; the next draw orders them.
TEST(Assemble, MaxChildrenSampling) {
  Input in({10, 1, 2, 3, 4, 5});
  for (int64_t c = 1; c <= 5; ++c) in.edge(0, c);
  const Graph g = in.graph();
  for (uint64_t seed : {0ull, 1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
    Policy p = make_policy(seed);
    p.max_children = 2;
    const uint64_t base = relrng::first_u64(relrng::first_u64(seed));
    relrng::StdRng091 rng(base + 0 + 0xB0B0B0B0B0B0B0B0ull);
    EXPECT_EQ(rng.uniform_below(1), 0u);
    const std::vector<uint32_t> picks = relgraph::rand_sample(rng, 5, 2);
    ASSERT_EQ(picks.size(), 2u);
    std::vector<int64_t> level = {1 + int64_t{picks[0]}, 1 + int64_t{picks[1]}};
    const uint32_t j = rng.uniform_below(2);
    const std::vector<int64_t> expected = {0, level[j], level[1 - j]};
    EXPECT_EQ(run(g, {.target = 0, .time = 10}, p).nodes, expected) << seed;
  }
}

// Walks and the pool look at the query time: a NaN time admits only rows
// without a time.  Walk-visited nodes are expanded after the target, ranked
// by recency when asked.
TEST(Assemble, WalksFollowQueryTime) {
  // Target 0 (time 10) with children 1 (time 5) and 2 (no time) and parent 3
  // (time 20; parents are always followed).
  Input in({10, 5, kNaN, 20});
  in.edge(0, 1);
  in.edge(0, 2);
  in.edge(3, 0);
  const Graph g = in.graph();
  const std::vector<uint8_t> mask(4, 1);
  Policy p = make_policy(5);
  p.max_seed_cells = 2;  // each expansion admits only its own seed
  p.num_walks = 64;
  p.walk_length = 3;
  p.recent_first = true;
  struct Case {
    double time;
    std::vector<int64_t> nodes;
  };
  const Case kCases[] = {
      {10, {0, 3, 1, 2}},  // by recency: 20, 5, then the timeless row
      {kNaN, {0, 3, 2}},   // child 1 (time 5) is out of the walks' reach
      {4, {0, 3, 2}},
  };
  for (const Case& c : kCases) {
    const Result r = run(g, {.target = 0, .time = c.time, .mask = mask.data()}, p);
    EXPECT_EQ(r.nodes, c.nodes) << c.time;
    std::vector<uint8_t> flags(c.nodes.size(), 0);
    flags[0] = 1;
    EXPECT_EQ(r.flags, flags) << c.time;
  }

  // Without the recency rank the same nodes come, in another order.
  p.recent_first = false;
  EXPECT_EQ(sorted(run(g, {.target = 0, .time = 10, .mask = mask.data()}, p).nodes),
            (std::vector<int64_t>{0, 1, 2, 3}));
  // A mask excludes nodes from the walk counts.
  const std::vector<uint8_t> no_parent = {1, 1, 1, 0};
  EXPECT_EQ(sorted(run(g, {.target = 0, .time = 10, .mask = no_parent.data()}, p).nodes),
            (std::vector<int64_t>{0, 1, 2}));
  // No mask, no walks, whatever the policy asks for.
  EXPECT_EQ(run(g, {.target = 0, .time = 10}, p).nodes, (std::vector<int64_t>{0}));
}

// The walk order ranks by recency (when asked), then visit count, then the
// seed-derived key.  On the chain 2 -> 1 -> 0 at time 9 every walk is forced:
// 0, 1, 2, 1, 2, ... (child 0 of node 1 is later than 9), so walks of length
// 3 visit 1 and 2 once each and walks of length 4 visit 1 twice.
TEST(Assemble, WalkOrder) {
  Input in({10, 5, 8});
  in.edge(1, 0);
  in.edge(2, 1);
  const Graph g = in.graph();
  const std::vector<uint8_t> mask(3, 1);
  struct Case {
    int32_t walk_length;
    bool recent_first;
    std::vector<int64_t> order;  // empty: by key
  };
  const Case kCases[] = {
      {3, false, {}},
      {3, true, {2, 1}},
      {4, false, {1, 2}},
      {4, true, {2, 1}},
  };
  bool key_orders_seen[2] = {false, false};
  for (const Case& c : kCases) {
    for (uint64_t seed = 0; seed < 8; ++seed) {
      Policy p = make_policy(seed);
      p.max_seed_cells = 2;  // each expansion admits only its own seed
      p.num_walks = 3;
      p.walk_length = c.walk_length;
      p.recent_first = c.recent_first;
      std::vector<int64_t> expected = {0};
      if (c.order.empty()) {
        const uint64_t base = relrng::first_u64(relrng::first_u64(seed));
        const bool one_first = relrng::first_u64(base + 1) < relrng::first_u64(base + 2);
        key_orders_seen[one_first] = true;
        expected.insert(expected.end(), {one_first ? 1 : 2, one_first ? 2 : 1});
      } else {
        expected.insert(expected.end(), c.order.begin(), c.order.end());
      }
      const Result r = run(g, {.target = 0, .time = 9, .mask = mask.data()}, p);
      EXPECT_EQ(r.nodes, expected) << c.walk_length << " " << c.recent_first << " " << seed;
    }
  }
  EXPECT_TRUE(key_orders_seen[0] && key_orders_seen[1]);  // the keys really decide
}

TEST(Assemble, PoolFilters) {
  // No edges: every pool row enters only as its own seed.
  //        0   1  2     3   4    5
  Input in({10, 5, kNaN, 30, 7, kNaN});
  const Graph g = in.graph();
  const std::vector<uint8_t> mask = {1, 1, 1, 1, 0, 1};
  struct Case {
    const char* name;
    double time;
    const uint8_t* mask;
    int64_t pool_start, pool_size;
    std::vector<int64_t> members;
  };
  const Case kCases[] = {
      {"later rows and the target are skipped", 10, nullptr, 0, 6, {0, 1, 2, 4, 5}},
      {"the mask filters", 10, mask.data(), 0, 6, {0, 1, 2, 5}},
      {"NaN time admits only timeless rows", kNaN, nullptr, 0, 6, {0, 2, 5}},
      {"pool sub-range", 100, nullptr, 3, 2, {0, 3, 4}},
      {"empty pool", 100, nullptr, 3, 0, {0}},
      {"negative pool size is empty", 100, nullptr, -9, -1, {0}},
  };
  for (const Case& c : kCases) {
    const Result r = run(g,
                         {.target = 0,
                          .time = c.time,
                          .mask = c.mask,
                          .pool_start = c.pool_start,
                          .pool_size = c.pool_size},
                         make_policy(11));
    EXPECT_EQ(sorted(r.nodes), c.members) << c.name;
  }
  // The pool draws at most as many rows as cells remain: budget 4 leaves 3.
  Policy p = make_policy(11);
  p.max_context_cells = 4;
  const Result r = run(g, {.target = 0, .time = 100, .pool_start = 0, .pool_size = 6}, p);
  EXPECT_LE(r.nodes.size(), 4u);
  EXPECT_EQ(r.nodes.front(), 0);
}

TEST(Assemble, PoolRangeOutsideGraphThrows) {
  const Graph g = worked_example().graph();
  struct Case {
    int64_t start, size;
  };
  const Case kCases[] = {{-1, 2}, {5, 2}, {0, 7}, {6, 1}, {std::numeric_limits<int64_t>::max(), 1}};
  for (const Case& c : kCases) {
    EXPECT_THROW(run(g, {.target = 0, .time = 10, .pool_start = c.start, .pool_size = c.size},
                     make_policy(1)),
                 std::out_of_range)
        << c.start << "+" << c.size;
  }
  EXPECT_EQ(run(g, {.target = 0, .time = 10, .pool_start = 0, .pool_size = 6}, make_policy(1)).rc,
            5);  // all but node 4 (time 12)
}

// ---------------------------------------------------------------------------
// The exported wrapper.

struct ApiCall {
  void* graph;
  int64_t target = 0;
  int64_t pool_start = 0, pool_size = 0;
  int32_t max_nodes = 16;
  bool null_nodes = false, null_flags = false, null_count = false;
};

struct ApiResult {
  int32_t rc;
  std::string err;
  int32_t count;
  std::vector<int64_t> nodes;
};

ApiResult call_api(const ApiCall& c) {
  std::vector<int64_t> nodes(16, -7);
  std::vector<uint8_t> flags(16, 7);
  int32_t count = -7;
  char err[256];
  std::memset(err, 'x', sizeof(err));
  err[sizeof(err) - 1] = '\0';
  ApiResult r;
  r.rc = rel_graph_assemble(c.graph, c.target, nullptr, 100, 100, 2, 0, 0, 42, 0, c.pool_start,
                            c.pool_size, c.null_nodes ? nullptr : nodes.data(),
                            c.null_flags ? nullptr : flags.data(), c.max_nodes,
                            c.null_count ? nullptr : &count, err, sizeof(err), 10.0);
  r.err = r.rc == 0 ? "" : err;
  r.count = count;
  r.nodes = nodes;
  return r;
}

TEST(AssembleApi, MessagesAndResults) {
  const Input in = worked_example();
  char err[64] = "";
  void* g = rel_graph_build(in.n(), in.times.data(), in.cells.data(), in.table_ids.data(),
                            in.same_table_only.data(), static_cast<int64_t>(in.src.size()),
                            in.src.data(), in.dst.data(), err, sizeof(err));
  ASSERT_NE(g, nullptr) << err;
  struct Case {
    ApiCall call;
    const char* err;
  };
  const Case kCases[] = {
      {{.graph = nullptr}, "null graph"},
      {{.graph = g, .null_nodes = true}, "null output buffer"},
      {{.graph = g, .null_flags = true}, "null output buffer"},
      {{.graph = g, .null_count = true}, "null output buffer"},
      {{.graph = nullptr, .null_nodes = true}, "null graph"},
      {{.graph = g, .max_nodes = 0}, "max_nodes must be positive"},
      {{.graph = g, .max_nodes = -3}, "max_nodes must be positive"},
      {{.graph = g, .target = -1}, "target node out of range"},
      {{.graph = g, .target = 6}, "target node out of range"},
      {{.graph = g, .max_nodes = 3},
       "max_nodes is smaller than the assembled context; emitted rows are not bounded by "
       "max_context_cells (an all-null row costs no cells)"},
      {{.graph = g, .pool_start = 5, .pool_size = 2}, "pool range outside [0, n_nodes)"},
      {{.graph = g, .pool_start = -1, .pool_size = 1}, "pool range outside [0, n_nodes)"},
  };
  for (const Case& c : kCases) {
    const ApiResult r = call_api(c.call);
    EXPECT_EQ(r.rc, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.count, -7) << c.err;
    EXPECT_EQ(r.nodes, std::vector<int64_t>(16, -7)) << c.err;
  }

  const ApiResult ok = call_api({.graph = g, .max_nodes = 4});
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.count, 4);
  EXPECT_EQ(std::vector<int64_t>(ok.nodes.begin(), ok.nodes.begin() + 4),
            (std::vector<int64_t>{0, 3, 1, 5}));
  EXPECT_EQ(ok.nodes[4], -7);
  // An empty pool range may start anywhere.
  EXPECT_EQ(call_api({.graph = g, .pool_start = -50, .pool_size = 0}).rc, 0);
  rel_graph_free(g);
}

// ---------------------------------------------------------------------------
// Reproducibility: the same inputs give the same context on any thread, in
// any order of calls, whatever the thread's caches last held.

// A random graph with every feature switched on: timeless rows, repeated
// edges, self-loops, several tables and same-table-only rows.
Input random_input(uint32_t seed, int64_t n, int64_t m) {
  std::mt19937_64 gen(seed);
  std::vector<double> times(static_cast<size_t>(n));
  for (double& t : times) t = gen() % 8 == 0 ? kNaN : static_cast<double>(gen() % 100);
  Input in(std::move(times));
  for (int64_t v = 0; v < n; ++v) {
    in.cells[static_cast<size_t>(v)] = static_cast<int32_t>(gen() % 5);
    in.table_ids[static_cast<size_t>(v)] = static_cast<int32_t>(gen() % 3);
    in.same_table_only[static_cast<size_t>(v)] = gen() % 6 == 0;
  }
  for (int64_t k = 0; k < m; ++k) {
    in.edge(static_cast<int64_t>(gen() % n), static_cast<int64_t>(gen() % n));
  }
  return in;
}

struct Job {
  const Graph* graph;
  Query query;
  Policy policy;
};

std::vector<Job> make_jobs(const Graph& g, const std::vector<uint8_t>& mask) {
  std::vector<Job> jobs;
  const double kTimes[] = {50, kNaN, 20, 50, 99};
  uint64_t seed = 1;
  for (int64_t target = 0; target < g.n_nodes; target += 37) {
    for (double t : kTimes) {
      Policy p = make_policy(seed++);
      p.max_context_cells = 60;
      p.max_seed_cells = 15;
      p.max_children = 3;
      p.num_walks = 8;
      p.walk_length = 4;
      p.recent_first = (seed % 2) == 0;
      const int64_t n = g.n_nodes;
      jobs.push_back({&g, {target, t, mask.data(), n / 4, n / 2, 1 << 12}, p});
    }
  }
  return jobs;
}

// Each job on a thread of its own, so no cache of an earlier call can play a
// part.
std::vector<Result> fresh_thread_results(const std::vector<Job>& jobs) {
  std::vector<Result> out(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread([&, i] { out[i] = run(*jobs[i].graph, jobs[i].query, jobs[i].policy); }).join();
  }
  return out;
}

TEST(AssembleDeterminism, ManyThreadsAndInterleavedGraphsAndTimes) {
  // Two graphs of one size and a smaller third, so the caches also change
  // size between calls.
  const Graph a = random_input(1, 400, 1600).graph();
  const Graph b = random_input(2, 400, 1600).graph();
  const Graph c = random_input(5, 150, 700).graph();
  std::vector<uint8_t> mask(400, 1);
  for (size_t v = 0; v < mask.size(); v += 5) mask[v] = 0;

  std::vector<Job> jobs;
  for (const Graph* g : {&a, &b, &c}) {
    const std::vector<Job> more = make_jobs(*g, mask);
    jobs.insert(jobs.end(), more.begin(), more.end());
  }
  const std::vector<Result> expected = fresh_thread_results(jobs);
  size_t nonempty = 0;
  for (const Result& r : expected) nonempty += r.nodes.size() > 1;
  ASSERT_GT(nonempty, jobs.size() / 2);  // the fixture exercises real contexts

  // Four threads at once, each in its own order, so that graphs and times
  // change from one call to the next.
  std::vector<std::vector<Result>> got(4, std::vector<Result>(jobs.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<size_t> order(jobs.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(t)));
      for (int rep = 0; rep < 2; ++rep) {
        for (size_t i : order) got[t][i] = run(*jobs[i].graph, jobs[i].query, jobs[i].policy);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      ASSERT_EQ(got[t][i], expected[i]) << "thread " << t << " job " << i;
    }
  }
}

// A graph freed and another built in the very same memory, with the same
// node count, must not inherit the first one's cached child counts.
TEST(AssembleDeterminism, GraphRebuiltAtSameAddress) {
  const Input in_a = random_input(3, 300, 1200);
  const Input in_b = random_input(4, 300, 1200);
  const std::vector<uint8_t> mask(300, 1);
  const Graph b_elsewhere = in_b.graph();
  const std::vector<Job> jobs_b = make_jobs(b_elsewhere, mask);
  const std::vector<Result> expected = fresh_thread_results(jobs_b);

  alignas(Graph) unsigned char storage[sizeof(Graph)];
  Graph* a = new (storage) Graph(in_a.graph());
  for (const Job& j : make_jobs(*a, mask)) run(*a, j.query, j.policy);
  // End on the time the first job on the new graph uses, so only the graph
  // id can tell the caches apart.
  ASSERT_EQ(jobs_b.front().query.time, 50);
  run(*a, {.target = 1, .time = 50, .mask = mask.data()}, jobs_b.front().policy);
  a->~Graph();
  Graph* b = new (storage) Graph(in_b.graph());
  ASSERT_EQ(static_cast<void*>(a), static_cast<void*>(b));
  for (size_t i = 0; i < jobs_b.size(); ++i) {
    EXPECT_EQ(run(*b, jobs_b[i].query, jobs_b[i].policy), expected[i]) << i;
  }
  b->~Graph();
}

// ---------------------------------------------------------------------------
// Agreement with the plain reference.

void expect_same_as_reference(const Graph& g, const Query& q, const Policy& p,
                              const std::string& what) {
  const assemble_reference::Result want = assemble_reference::assemble(
      g, q.target, q.time, q.mask, p, q.pool_start, q.pool_size, q.max_nodes);
  const Result got = run(g, q, p);
  ASSERT_EQ(got.rc, want.rc) << what;
  ASSERT_EQ(got.nodes, want.nodes) << what;
  ASSERT_EQ(got.flags, want.flags) << what;
}

// Busy rows of every kind next to ordinary ones: row 0 with 3000 children,
// row 1 with 200, row 2 with exactly the busy threshold (64) and row 3 one
// below it, all mixing free and same-table-only children of four tables;
// row 5 with 100 children that are all same-table-only and row 6 with 100
// that are all free.  Row 4 has 300 parents.  Times repeat (ties), one row in
// eight has none, and random links join the rest.
Input busy_input(uint32_t seed) {
  constexpr int64_t n = 6000;
  std::mt19937_64 gen(seed);
  std::vector<double> times(n);
  for (double& t : times) t = gen() % 8 == 0 ? kNaN : static_cast<double>(gen() % 400) * 2.5;
  Input in(std::move(times));
  for (int64_t v = 0; v < n; ++v) {
    in.cells[static_cast<size_t>(v)] = static_cast<int32_t>(gen() % 4);
    in.table_ids[static_cast<size_t>(v)] = static_cast<int32_t>(gen() % 4);
    in.same_table_only[static_cast<size_t>(v)] = gen() % 4 == 0;
  }
  auto some_row = [&] { return static_cast<int64_t>(10 + gen() % (n - 10)); };
  const std::pair<int64_t, int> kHubs[] = {{0, 3000}, {1, 200}, {2, 64}, {3, 63}};
  for (const auto& [hub, count] : kHubs) {
    for (int i = 0; i < count; ++i) in.edge(hub, some_row());
  }
  for (int i = 0; i < 100; ++i) {
    const int64_t c = some_row();
    in.same_table_only[static_cast<size_t>(c)] = 1;
    in.edge(5, c);
  }
  for (int i = 0; i < 100; ++i) {
    const int64_t c = some_row();
    in.same_table_only[static_cast<size_t>(c)] = 0;
    in.edge(6, c);
  }
  for (int i = 0; i < 300; ++i) in.edge(some_row(), 4);
  for (int i = 0; i < 9000; ++i) in.edge(some_row(), some_row());
  return in;
}

TEST(AssembleReference, BusyRowsManyParentsAndLargePools) {
  const Input in = busy_input(17);
  const Graph g = in.graph();
  ASSERT_FALSE(g.busy_nodes.empty());
  std::vector<uint8_t> mask(static_cast<size_t>(in.n()), 1);
  for (size_t v = 3; v < mask.size(); v += 7) mask[v] = 0;

  // Targets next to every busy row (their children reach the row through
  // its parent link), the rows themselves and ordinary rows.
  std::vector<int64_t> targets = {0, 1, 2, 3, 4, 5, 6};
  for (int64_t hub = 0; hub <= 6; ++hub) {
    for (int64_t k = g.child_indptr[hub]; k < g.child_indptr[hub + 1]; k += 37)
      targets.push_back(g.children[static_cast<size_t>(k)]);
  }
  for (int64_t v = 11; v < in.n(); v += 997) targets.push_back(v);

  const double kTimes[] = {kNaN, -1, 100, 500, 999, 1000, std::numeric_limits<double>::infinity()};
  const int32_t kChildren[] = {-1, 0, 3, 50, 1 << 30};
  std::mt19937_64 gen(99);
  int calls = 0;
  for (int64_t target : targets) {
    for (int rep = 0; rep < 3; ++rep, ++calls) {
      Policy p = make_policy(gen());
      p.max_context_cells = static_cast<int32_t>(std::vector<int>{30, 200, 2000}[gen() % 3]);
      p.max_seed_cells = static_cast<int32_t>(std::vector<int>{10, 100, 3000}[gen() % 3]);
      p.max_children = kChildren[gen() % 5];
      p.num_walks = static_cast<int32_t>(gen() % 3) * 12;
      p.walk_length = static_cast<int32_t>(gen() % 9);
      p.recent_first = gen() % 2 == 0;
      Query q{.target = target, .time = kTimes[gen() % 7]};
      q.mask = gen() % 4 == 0 ? nullptr : mask.data();
      if (gen() % 2 == 0) {
        q.pool_start = static_cast<int64_t>(gen() % 100);
        q.pool_size = static_cast<int64_t>(gen() % (in.n() - q.pool_start));
      }
      expect_same_as_reference(
          g, q, p, "target " + std::to_string(target) + " call " + std::to_string(calls));
      if (HasFatalFailure()) return;
    }
  }
}

// The walks' per-thread cache and the per-call scratch carry nothing over:
// one thread alternating graphs, times and cut-offs that admit few or all of
// a busy row's children agrees with the reference call by call.
TEST(AssembleReference, AlternatingGraphsAndTimesOnOneThread) {
  const Input in_a = busy_input(3), in_b = busy_input(4);
  const Input in_c = random_input(6, 500, 3000);
  const Graph a = in_a.graph(), b = in_b.graph(), c = in_c.graph();
  const std::vector<uint8_t> mask(static_cast<size_t>(in_a.n()), 1);
  const Graph* graphs[] = {&a, &b, &c, &a, &a, &b};
  const double kTimes[] = {0.0, 2.5, 2.5, 997.5, kNaN, kNaN, 500};
  std::mt19937_64 gen(5);
  for (int call = 0; call < 120; ++call) {
    const Graph& g = *graphs[call % 6];
    Policy p = make_policy(static_cast<uint64_t>(call % 4));
    p.max_context_cells = 400;
    p.max_seed_cells = 150;
    p.max_children = 4;
    p.num_walks = 16;
    p.walk_length = 8;
    p.recent_first = call % 3 == 0;
    const int64_t hub = static_cast<int64_t>(gen() % 2);
    const int64_t target = call % 2 == 0
                               ? g.children[static_cast<size_t>(g.child_indptr[hub] + call % 50)]
                               : static_cast<int64_t>(gen() % static_cast<uint64_t>(g.n_nodes));
    Query q{.target = target, .time = kTimes[call % 7], .mask = mask.data()};
    q.pool_start = 0;
    q.pool_size = g.n_nodes;
    expect_same_as_reference(g, q, p, "call " + std::to_string(call));
    if (HasFatalFailure()) return;
  }
}

// A pool far larger than the draw: the sampler keeps only what the draw
// touched, yet the context is the reference's.
TEST(AssembleReference, LargePoolDraws) {
  constexpr int64_t n = 300000;
  std::vector<double> times(n);
  std::mt19937_64 gen(8);
  for (double& t : times) t = static_cast<double>(gen() % 1000);
  Input in(std::move(times));
  for (int64_t v = 1; v < n; v += 3) in.edge(v - 1, v);
  const Graph g = in.graph();
  struct Case {
    int32_t context_cells;
    int64_t pool_start, pool_size;
  };
  const Case kCases[] = {
      {1000, 0, 100000},     // in-place method, sparse: 270 * 999 > 100000
      {300, 0, 100000},      // Floyd's method: 270 * 299 <= 100000
      {5000, 1000, 299000},  // in-place
      {20000, 0, 300000},    // in-place on a large population
      {50, 5, 40},           // in-place over a small pool
  };
  for (const Case& c : kCases) {
    Policy p = make_policy(c.pool_size);
    p.max_context_cells = c.context_cells;
    p.max_seed_cells = 3;
    expect_same_as_reference(
        g, {.target = 7, .time = 600, .pool_start = c.pool_start, .pool_size = c.pool_size}, p,
        std::to_string(c.context_cells) + " from " + std::to_string(c.pool_size));
  }
}

// Busy rows whose queued children are many: target 0 has two busy parents,
// rows 1 and 2, with 300 and 150 children each (a third same-table-only, of
// two tables), and a few children of its own; nothing else links them, so
// an expansion with a large budget takes every queued child from the levels
// in random order.  The levels then mix copied entries with long runs queued
// by reference, and most takes move the last entry into a run.
TEST(AssembleReference, LongQueuesTakenInRandomOrder) {
  constexpr int64_t n = 3 + 300 + 150 + 5;
  std::mt19937_64 gen(21);
  std::vector<double> times(n);
  for (double& t : times) t = static_cast<double>(gen() % 100);
  Input in(std::move(times));
  in.times[0] = 60;
  in.edge(1, 0);
  in.edge(2, 0);
  int64_t next = 3;
  for (const auto& [hub, count] : {std::pair<int64_t, int>{1, 300}, {2, 150}}) {
    for (int i = 0; i < count; ++i, ++next) {
      in.same_table_only[static_cast<size_t>(next)] = i % 3 == 0;
      in.table_ids[static_cast<size_t>(next)] = i % 2;
      in.edge(hub, next);
    }
  }
  for (; next < n; ++next) in.edge(0, next);
  for (int32_t max_children : {1 << 30, 100, 40, 0}) {
    for (double time : {60.0, 99.0, kNaN}) {
      in.times[0] = time;  // the anchor of the target's expansion
      const Graph gt = in.graph();
      for (uint64_t seed = 0; seed < 6; ++seed) {
        Policy p = make_policy(seed);
        p.max_context_cells = 10000;
        p.max_seed_cells = 10000;
        p.max_children = max_children;
        expect_same_as_reference(gt, {.target = 0, .time = 99}, p,
                                 "max_children " + std::to_string(max_children) + " time " +
                                     std::to_string(time) + " seed " + std::to_string(seed));
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
