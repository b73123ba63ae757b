// The relational graph: group orders, adjacency export, ids and the
// exported builder's checks and messages.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vaduz_u.h"

namespace {

// Stands for a row without a time. NaN never equals itself, so code that sorts or compares times
// must test for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Flat node and edge arrays, filled with harmless defaults.
struct Input {
  // Declared first on purpose: members are initialized in declaration order, and the three arrays
  // below take their length from times.size() after t has been moved into it.
  std::vector<double> times;
  std::vector<int32_t> cells;
  std::vector<int32_t> table_ids;
  std::vector<uint8_t> same_table_only;
  std::vector<int64_t> src, dst;

  // Edges are optional, so Input({1.0}) is one node with no edges. Edge k runs from parent s[k] to
  // child d[k], and both vectors must have the same length because m() reads only src.
  explicit Input(std::vector<double> t, std::vector<int64_t> s = {}, std::vector<int64_t> d = {})
      : times(std::move(t)),
        cells(times.size(), 1),
        table_ids(times.size(), 0),
        same_table_only(times.size(), 0),
        src(std::move(s)),
        dst(std::move(d)) {}

  int64_t n() const { return static_cast<int64_t>(times.size()); }
  int64_t m() const { return static_cast<int64_t>(src.size()); }
  // Constructs the graph directly rather than through the exported builder, so a test can read
  // fields that the exported functions do not return, such as last_parent and busy_pos.
  relgraph::Graph graph() const {
    return relgraph::Graph(n(), times.data(), cells.data(), table_ids.data(),
                           same_table_only.data(), m(), src.data(), dst.data());
  }
};

// Compressed rows: the neighbours of node v are indices[indptr[v]] up to but not including
// indices[indptr[v + 1]]. indptr therefore has one entry more than there are nodes.
struct Adjacency {
  std::vector<int64_t> indptr, indices;
};

// Reads one direction of the graph through the exported call, parents of each node when children
// is false and children of each node when it is true. The handle stays with the caller.
Adjacency export_adjacency(void* g, bool children) {
  Adjacency a;
  // -7 can be neither an offset nor a node number, so an entry the export fails to write shows up
  // in the comparison.
  a.indptr.assign(static_cast<size_t>(rel_graph_n_nodes(g)) + 1, -7);
  // One spare slot: a null pointer is refused even when there are no edges,
  // and the spare must stay untouched.
  const size_t m = static_cast<size_t>(rel_graph_n_edges(g));
  a.indices.assign(m + 1, -7);
  char err[64] = "";
  EXPECT_EQ(
      rel_graph_adjacency(g, children ? 1 : 0, a.indptr.data(), a.indices.data(), err, sizeof(err)),
      0)
      << err;
  // The spare slot sits just past the last edge, so a changed value here means the export wrote
  // one entry too many.
  EXPECT_EQ(a.indices.back(), -7);
  // Drops the spare so that indices holds exactly one entry per edge and compares equal to the
  // expected vector.
  a.indices.pop_back();
  return a;
}

// Plain reference: groups built by sorting (node, key...) tuples of all edges.
Adjacency reference_parents(const Input& in) {
  // Pairs compare by child first and parent second, so one sort both groups the edges and puts
  // each group in ascending order. Parallel edges stay as equal neighbours.
  std::vector<std::pair<int64_t, int64_t>> e;  // (child, parent)
  for (size_t k = 0; k < in.src.size(); ++k) e.push_back({in.dst[k], in.src[k]});
  std::sort(e.begin(), e.end());
  Adjacency a{std::vector<int64_t>(in.times.size() + 1, 0), {}};
  for (auto [c, p] : e) {
    // Counts go one slot to the right so that the running sum below turns them into row starts.
    // With three edges into node 0 and one into node 1, the counts {0, 3, 1} become {0, 3, 4}.
    ++a.indptr[c + 1];
    a.indices.push_back(p);
  }
  for (size_t v = 1; v < a.indptr.size(); ++v) a.indptr[v] += a.indptr[v - 1];
  return a;
}

Adjacency reference_children(const Input& in) {
  // (parent, has_time, time, child): timeless children sort first.
  std::vector<std::tuple<int64_t, int, double, int64_t>> e;
  for (size_t k = 0; k < in.src.size(); ++k) {
    double t = in.times[in.dst[k]];
    // NaN is replaced by 0.0 because a NaN inside the tuple would break the strict ordering
    // std::sort requires. The flag before it keeps a timeless child apart from one whose time
    // really is 0.
    e.push_back({in.src[k], std::isnan(t) ? 0 : 1, std::isnan(t) ? 0.0 : t, in.dst[k]});
  }
  std::sort(e.begin(), e.end());
  Adjacency a{std::vector<int64_t>(in.times.size() + 1, 0), {}};
  for (auto& [p, has, t, c] : e) {
    ++a.indptr[p + 1];
    a.indices.push_back(c);
  }
  for (size_t v = 1; v < a.indptr.size(); ++v) a.indptr[v] += a.indptr[v - 1];
  return a;
}

// Goes through the exported 64-bit builder. The result is null when the input is refused;
// otherwise the caller owns the handle and must pass it to rel_graph_free.
void* build(const Input& in, std::string* err = nullptr) {
  char buf[128] = "";
  void* g = rel_graph_build(in.n(), in.times.data(), in.cells.data(), in.table_ids.data(),
                            in.same_table_only.data(), in.m(), in.src.data(), in.dst.data(), buf,
                            sizeof(buf));
  if (err != nullptr) *err = buf;
  return g;
}

// Small graphs with results worked out by hand. In "child order", nodes 2 and 7 have no time, 1
// and 9 share time 3, and 4 has time 5, which gives 2, 7, 1, 9, 4.
TEST(Graph, GroupOrders) {
  struct Case {
    const char* name;
    Input in;
    std::vector<int64_t> parent_indptr, parents, child_indptr, children;
  };
  const Case kCases[] = {
      {"one node, no edges", Input({1.0}), {0, 0}, {}, {0, 0}, {}},
      {"two parents of one child",
       Input({1, 2, 3}, {0, 1}, {2, 2}),
       {0, 0, 0, 2},
       {0, 1},
       {0, 1, 2, 2},
       {2, 2}},
      // Children of node 0 with times [NaN, 5, 3, NaN, 3] for nodes
      // [7, 4, 9, 2, 1]: timeless first by number, then time, then number.
      {"child order",
       Input({0, 3, kNaN, 0, 5, 0, 0, kNaN, 0, 3}, {0, 0, 0, 0, 0}, {7, 4, 9, 2, 1}),
       {0, 0, 1, 2, 2, 3, 3, 3, 4, 4, 5},
       {0, 0, 0, 0, 0},
       {0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       {2, 7, 1, 9, 4}},
      {"parallel edges and a self-loop",
       Input({1, 1}, {1, 0, 1, 1}, {0, 0, 1, 0}),
       {0, 3, 4},
       {0, 1, 1, 1},
       {0, 1, 4},
       {0, 0, 0, 1}},
      // Parents arrive out of order and must come back ascending.
      {"parents ascending",
       Input({1, 1, 1, 1}, {3, 1, 2, 0}, {0, 0, 0, 0}),
       {0, 4, 4, 4, 4},
       {0, 1, 2, 3},
       {0, 1, 2, 3, 4},
       {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    void* g = build(c.in);
    // A fatal check, since the calls below need a real handle.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(rel_graph_n_nodes(g), c.in.n());
    EXPECT_EQ(rel_graph_n_edges(g), c.in.m());
    Adjacency p = export_adjacency(g, false), ch = export_adjacency(g, true);
    EXPECT_EQ(p.indptr, c.parent_indptr);
    EXPECT_EQ(p.indices, c.parents);
    EXPECT_EQ(ch.indptr, c.child_indptr);
    EXPECT_EQ(ch.indices, c.children);
    rel_graph_free(g);
  }
}

// Compares both exported directions with the sorted references. The seed is fixed and values are
// drawn with % from the raw generator, so each run sees the same graphs and a trial number
// identifies a failing one.
TEST(Graph, RandomGraphsMatchTheSortedReference) {
  std::mt19937_64 gen(12);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 1 + static_cast<int>(gen() % 40);
    // Up to 199 edges over at most 40 nodes makes parallel edges and self-loops likely, and 0
    // edges is possible too.
    const int m = static_cast<int>(gen() % 200);
    std::vector<double> times(n);
    // Few distinct times so that ties and NaNs are common.
    for (double& t : times) t = gen() % 4 == 0 ? kNaN : static_cast<double>(gen() % 5);
    std::vector<int64_t> src(m), dst(m);
    for (int k = 0; k < m; ++k) {
      src[k] = static_cast<int64_t>(gen() % n);
      dst[k] = static_cast<int64_t>(gen() % n);
    }
    Input in(times, src, dst);
    void* g = build(in);
    ASSERT_NE(g, nullptr);
    Adjacency p = export_adjacency(g, false), ch = export_adjacency(g, true);
    Adjacency rp = reference_parents(in), rc = reference_children(in);
    EXPECT_EQ(p.indptr, rp.indptr) << trial;
    EXPECT_EQ(p.indices, rp.indices) << trial;
    EXPECT_EQ(ch.indptr, rc.indptr) << trial;
    EXPECT_EQ(ch.indices, rc.indices) << trial;
    rel_graph_free(g);
  }
}

// The sampler's derived arrays: each row's last parent, and the busy-row
// index (rows of at least kBusyChildren children with a same-table-only
// one), checked against their definitions on graphs with rows of 0 to 200
// children.
TEST(Graph, DerivedSamplerArrays) {
  std::mt19937_64 gen(31);
  for (int trial = 0; trial < 6; ++trial) {
    const int n = 400;
    std::vector<double> times(n);
    for (double& t : times) t = gen() % 5 == 0 ? kNaN : static_cast<double>(gen() % 50);
    std::vector<int64_t> src, dst;
    for (int v = 0; v < 12; ++v) {  // rows with up to 200 children
      const int count = static_cast<int>(gen() % 200);
      for (int i = 0; i < count; ++i) {
        src.push_back(v);
        dst.push_back(static_cast<int64_t>(gen() % n));
      }
    }
    // Spread over 400 nodes, these add only 1.5 children per row on average, so short and empty
    // rows appear beside the long ones.
    for (int k = 0; k < 600; ++k) {
      src.push_back(static_cast<int64_t>(gen() % n));
      dst.push_back(static_cast<int64_t>(gen() % n));
    }
    Input in(times, src, dst);
    for (int v = 0; v < n; ++v) {
      // The chance of a set flag falls from 1 in 2 in the first trial to 1 in 7 in the last, which
      // varies how a busy row splits into its two lists. The flags must be set before in.graph()
      // copies them.
      in.same_table_only[v] = gen() % (trial + 2) == 0;
      in.table_ids[v] = static_cast<int32_t>(gen() % 3);
    }
    const relgraph::Graph g = in.graph();
    std::vector<int64_t> want_busy;
    for (int64_t v = 0; v < n; ++v) {
      const int64_t b = g.child_indptr[v], e = g.child_indptr[v + 1];
      const int64_t pb = g.parent_indptr[v], pe = g.parent_indptr[v + 1];
      // Parents are stored in ascending order, so the last entry of a row is its highest-numbered
      // parent; -1 marks a row without parents.
      EXPECT_EQ(g.last_parent[v], pb < pe ? g.parents[pe - 1] : -1) << v;
      bool any_same = false;
      // The flag that counts is the child's, not that of the row's own node.
      for (int64_t k = b; k < e; ++k) any_same = any_same || in.same_table_only[g.children[k]];
      if (e - b >= relgraph::Graph::kBusyChildren && any_same) want_busy.push_back(v);
    }
    // Rows are collected in ascending node order, so this checks the order of busy_nodes as well
    // as its contents. It is fatal because the loop below pairs entry i with the offsets of row i.
    ASSERT_EQ(g.busy_nodes, want_busy) << trial;
    // Each busy row has two lists in busy_pos, and one closing offset ends the last list: three
    // busy rows need 7 offsets. With no busy rows the array is empty and has no lone closing
    // offset.
    ASSERT_EQ(g.busy_offsets.size(), want_busy.empty() ? 0 : 2 * want_busy.size() + 1);
    for (size_t i = 0; i < want_busy.size(); ++i) {
      const int64_t v = want_busy[i], b = g.child_indptr[v];
      std::vector<uint32_t> free_pos, same_pos;
      std::vector<std::pair<int32_t, uint32_t>> same;
      for (int64_t k = b; k < g.child_indptr[v + 1]; ++k) {
        const int64_t c = g.children[k];
        if (in.same_table_only[c] == 0) {
          // Positions count from the start of the row, not from the start of children, and stay in
          // the row's child order.
          free_pos.push_back(static_cast<uint32_t>(k - b));
        } else {
          same.emplace_back(in.table_ids[c], static_cast<uint32_t>(k - b));
        }
      }
      // Orders by table id, then by position, so children of one table lie together and keep their
      // child order. Flagged children at positions 0 to 3 with table ids 2, 0, 2, 0 give 1, 3, 0,
      // 2.
      std::sort(same.begin(), same.end());
      for (const auto& x : same) same_pos.push_back(x.second);
      // Turns the number of an offset into an iterator. Row i has its unflagged children between
      // offsets 2i and 2i + 1 and its flagged ones between 2i + 1 and 2i + 2, so the end of one
      // list is the start of the next.
      const auto at = [&](int64_t o) { return g.busy_pos.begin() + g.busy_offsets[o]; };
      EXPECT_EQ(std::vector<uint32_t>(at(2 * i), at(2 * i + 1)), free_pos) << v;
      EXPECT_EQ(std::vector<uint32_t>(at(2 * i + 1), at(2 * i + 2)), same_pos) << v;
    }
  }
}

TEST(Graph, CopiesNodeArraysAndKeepsNoPointer) {
  Input in({kNaN, 2.5}, {0}, {1});
  in.cells = {3, 0};
  in.table_ids = {7, 8};
  in.same_table_only = {0, 1};
  // The graph has to be built before the assignment below replaces the vectors its pointers came
  // from. The checks then pass only if it holds its own copies.
  relgraph::Graph g = in.graph();
  in = Input({0.0, 0.0}, {1}, {0});  // overwrite the caller's arrays
  EXPECT_TRUE(std::isnan(g.times[0]));
  EXPECT_EQ(g.times[1], 2.5);
  EXPECT_EQ(g.cells, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(g.table_ids, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(g.same_table_only, (std::vector<uint8_t>{0, 1}));
  // The edge 0 to 1 gives the single child 1; the replacement input has the edge reversed and
  // would give 0.
  EXPECT_EQ(g.children, (std::vector<relgraph::Node>{1}));
}

TEST(Graph, IdsIncreaseByOne) {
  Input in({1.0});
  relgraph::Graph a = in.graph();
  relgraph::Graph b = in.graph();
  // Only a lower bound is checked, because other tests in the same process may have built graphs
  // first. The next check needs a and b to be built with no other graph in between.
  EXPECT_GE(a.id, 1);
  EXPECT_EQ(b.id, a.id + 1);
}

TEST(GraphBuild, Failures) {
  const double t[2] = {1, 2};
  const int32_t c[2] = {1, 1};
  const uint8_t s[2] = {0, 0};
  // With two nodes the valid endpoints are 0 and 1, so 2 is the first value past the end.
  const int64_t in_range[1] = {1}, too_big[1] = {2}, negative[1] = {-1};
  struct Case {
    int64_t n;
    const double* times;
    const int32_t* cells;
    int64_t m;
    const int64_t* src;
    const int64_t* dst;
    const char* message;
  };
  // Rows with several faults fix the order of the checks. n_nodes = -1 with null times and n_edges
  // = -1 reports n_nodes, a null cells array is reported before a negative edge count, and an edge
  // count past the limit is reported before the null edge arrays.
  const Case kCases[] = {
      {0, t, c, 0, nullptr, nullptr, "n_nodes must be positive"},
      {-1, nullptr, c, -1, nullptr, nullptr, "n_nodes must be positive"},
      // Refused before anything is read or allocated.
      {int64_t{1} << 31, t, c, 0, nullptr, nullptr,
       "n_nodes is past the limit of a graph, 2147483647 (2^31 - 1) nodes"},
      {2, t, c, int64_t{1} << 31, nullptr, nullptr,
       "n_edges is past the limit of a graph, 2147483647 (2^31 - 1) edges"},
      {2, nullptr, c, 0, nullptr, nullptr, "null node array"},
      {2, t, nullptr, -1, nullptr, nullptr, "null node array"},
      {2, t, c, -1, in_range, in_range, "n_edges cannot be negative"},
      {2, t, c, 1, nullptr, in_range, "null edge array"},
      {2, t, c, 1, in_range, nullptr, "null edge array"},
      {2, t, c, 1, too_big, in_range, "edge endpoint out of range"},
      {2, t, c, 1, in_range, too_big, "edge endpoint out of range"},
      {2, t, c, 1, negative, in_range, "edge endpoint out of range"},
      {2, t, c, 1, in_range, negative, "edge endpoint out of range"},
  };
  // The 32-bit builder sees the same endpoints (null stays null).
  const auto narrow = [](const int64_t* e, int32_t* out) -> const int32_t* {
    if (e == nullptr) return nullptr;
    *out = static_cast<int32_t>(*e);
    return out;
  };
  for (const Case& k : kCases) {
    char err[96];
    // Filling the buffer with non-zero bytes means that both the message and its closing zero must
    // come from the call. It is filled again before the second builder so that the first message
    // cannot satisfy that check.
    std::fill(std::begin(err), std::end(err), 'x');
    // c serves as both cells and table_ids, and s is valid throughout, so a null node array in
    // these cases is times or cells.
    void* g = rel_graph_build(k.n, k.times, k.cells, c, s, k.m, k.src, k.dst, err, sizeof(err));
    EXPECT_EQ(g, nullptr) << k.message;
    EXPECT_STREQ(err, k.message);

    int32_t src32 = 0, dst32 = 0;
    std::fill(std::begin(err), std::end(err), 'x');
    g = rel_graph_build_i32(k.n, k.times, k.cells, c, s, k.m, narrow(k.src, &src32),
                            narrow(k.dst, &dst32), err, sizeof(err));
    EXPECT_EQ(g, nullptr) << k.message;
    EXPECT_STREQ(err, k.message) << "32-bit edges";
  }
}

// The 32-bit builder makes exactly the graph of the 64-bit one: both
// adjacencies as exported and every array the sampler derives, on random
// graphs with ties, timeless rows, parallel edges, self-loops and busy rows.
TEST(GraphBuild, ThirtyTwoBitEdgesBuildTheSameGraph) {
  std::mt19937_64 gen(47);
  for (int trial = 0; trial < 12; ++trial) {
    const int n = 1 + static_cast<int>(gen() % 300);
    std::vector<double> times(n);
    for (double& t : times) t = gen() % 4 == 0 ? kNaN : static_cast<double>(gen() % 6);
    std::vector<int64_t> src, dst;
    // Trials 0, 3, 6 and 9 add no long rows; the others give the first three nodes 150 children
    // each.
    const int busy = trial % 3 == 0 ? 0 : 3;  // some trials without busy rows
    // n can be as small as 1, so the bound keeps v a valid node number.
    for (int v = 0; v < std::min(busy, n); ++v) {
      for (int i = 0; i < 150; ++i) {
        src.push_back(v);
        dst.push_back(static_cast<int64_t>(gen() % n));
      }
    }
    // Trial 1 leaves out the random edges, so its edges come from the long rows alone.
    const int m = trial == 1 ? 0 : static_cast<int>(gen() % 500);
    for (int k = 0; k < m; ++k) {
      src.push_back(static_cast<int64_t>(gen() % n));
      dst.push_back(static_cast<int64_t>(gen() % n));
    }
    Input in(times, src, dst);
    for (int v = 0; v < n; ++v) {
      in.same_table_only[v] = gen() % 3 == 0;
      in.table_ids[v] = static_cast<int32_t>(gen() % 3);
      in.cells[v] = static_cast<int32_t>(gen() % 7);
    }
    // Endpoints are below n, which is at most 300, so narrowing to 32 bits loses nothing.
    const std::vector<int32_t> src32(in.src.begin(), in.src.end());
    const std::vector<int32_t> dst32(in.dst.begin(), in.dst.end());

    char err[128] = "";
    void* wide = build(in);
    void* narrow = rel_graph_build_i32(in.n(), in.times.data(), in.cells.data(),
                                       in.table_ids.data(), in.same_table_only.data(), in.m(),
                                       src32.data(), dst32.data(), err, sizeof(err));
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(narrow, nullptr) << err;
    EXPECT_EQ(rel_graph_n_nodes(narrow), rel_graph_n_nodes(wide));
    EXPECT_EQ(rel_graph_n_edges(narrow), rel_graph_n_edges(wide));
    for (bool children : {false, true}) {
      const Adjacency a = export_adjacency(wide, children), b = export_adjacency(narrow, children);
      EXPECT_EQ(b.indptr, a.indptr) << trial << " children " << children;
      EXPECT_EQ(b.indices, a.indices) << trial << " children " << children;
    }
    rel_graph_free(wide);
    rel_graph_free(narrow);

    // The exported call returns only row offsets and neighbours, so the derived arrays are
    // compared on graphs constructed directly, one from each edge width.
    const relgraph::Graph g = in.graph();
    const relgraph::Graph h(in.n(), in.times.data(), in.cells.data(), in.table_ids.data(),
                            in.same_table_only.data(), in.m(), src32.data(), dst32.data());
    EXPECT_EQ(h.parent_indptr, g.parent_indptr) << trial;
    EXPECT_EQ(h.parents, g.parents) << trial;
    EXPECT_EQ(h.child_indptr, g.child_indptr) << trial;
    EXPECT_EQ(h.children, g.children) << trial;
    EXPECT_EQ(h.last_parent, g.last_parent) << trial;
    EXPECT_EQ(h.busy_nodes, g.busy_nodes) << trial;
    EXPECT_EQ(h.busy_offsets, g.busy_offsets) << trial;
    EXPECT_EQ(h.busy_pos, g.busy_pos) << trial;
    // Whole-vector equality works for these integer arrays. It would not for times, where a NaN
    // differs even from its own copy.
    EXPECT_EQ(h.cells, g.cells) << trial;
    EXPECT_EQ(h.table_ids, g.table_ids) << trial;
    EXPECT_EQ(h.same_table_only, g.same_table_only) << trial;
  }
}

TEST(GraphBuild, ErrorBufferConventions) {
  const double t[1] = {1};
  const int32_t c[1] = {1};
  const uint8_t s[1] = {0};
  // Cut to length - 1 bytes plus a zero; nothing written for a null buffer
  // or a zero length.
  char err[6] = "#####";
  // n_nodes = 0 triggers "n_nodes must be positive"; six bytes leave room for five characters and
  // the closing zero. The null result is the same however much of the message fits.
  EXPECT_EQ(rel_graph_build(0, t, c, c, s, 0, nullptr, nullptr, err, sizeof(err)), nullptr);
  EXPECT_STREQ(err, "n_nod");
  char untouched[4] = "abc";
  EXPECT_EQ(rel_graph_build(0, t, c, c, s, 0, nullptr, nullptr, untouched, 0), nullptr);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(rel_graph_build(0, t, c, c, s, 0, nullptr, nullptr, nullptr, 16), nullptr);
}

// A null handle counts as a graph with no nodes and no edges, and freeing it does nothing. Only
// the adjacency call reports it, returning 1 where success returns 0.
TEST(GraphBuild, NullHandlesAndOutputs) {
  EXPECT_EQ(rel_graph_n_nodes(nullptr), 0);
  EXPECT_EQ(rel_graph_n_edges(nullptr), 0);
  rel_graph_free(nullptr);

  // Sized for the one-node graph below: two row offsets, and one index slot although the graph has
  // no edges, so that a non-null pointer can be passed.
  int64_t indptr[2], indices[1];
  char err[64] = "";
  EXPECT_EQ(rel_graph_adjacency(nullptr, 1, indptr, indices, err, sizeof(err)), 1);
  EXPECT_STREQ(err, "null graph");

  Input in({1.0});
  void* g = build(in);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(rel_graph_adjacency(g, 0, nullptr, indices, err, sizeof(err)), 1);
  EXPECT_STREQ(err, "null output buffer");
  // A null indices pointer is refused even though this graph has no edges to write, so callers
  // must always pass a real buffer.
  EXPECT_EQ(rel_graph_adjacency(g, 1, indptr, nullptr, err, sizeof(err)), 1);
  EXPECT_STREQ(err, "null output buffer");
  rel_graph_free(g);
}

}  // namespace
