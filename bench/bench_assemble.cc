// Context assembly throughput.
//
// The benchmark graph: one million rows and five million foreign-key links,
// with a typical policy: a context of 1000 cells, 200 cells per expansion, 4
// children per node, 16 walks of length 8, and a pool of 100000 rows.
//
//   BM_Assemble/threads:1, /threads:2  contexts per second at one cut-off time
//                                      (the per-thread walk cache is warm)
//   BM_AssembleNewTime                 each call at a time differing from the
//                                      previous call's
//
// Busy rows: the same graph plus three rows with 10, 10 000 and 1 000 000
// children (times spread over [0, 1000)), each child also linked to a random
// row.  Targets are children of one busy row; walks and expansions pass
// through it.
//
//   BM_BusyRow/children/admit/same_time
//     children   10, 10000 or 1000000
//     admit      1: the cut-off admits few (about 16) of the busy row's
//                children; 0: it admits all of them
//     same_time  1: every call at one cut-off time; 0: a different time per
//                call (still admitting the same rows)
//   Targets are the 16 latest admitted children of the busy row.  A
//   context's cost should follow the rows it keeps: the same for every size
//   of busy row and for either kind of time.
//
// Uses only Graph's constructor and assemble(), so this file also builds
// against earlier versions of the library for before/after comparisons.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "graph/graph.h"

namespace {

constexpr int64_t kNodes = 1'000'000;
constexpr int64_t kEdges = 5'000'000;
constexpr int64_t kPoolStart = 0;
constexpr int64_t kPoolSize = 100'000;
constexpr int32_t kMaxNodes = 4096;

struct Fixture {
  relgraph::Graph graph;
  std::vector<uint8_t> mask;
  // Busy rows only: the busy row of each size and its children ascending by
  // time.
  std::vector<int64_t> busy_rows;
  std::vector<std::vector<int64_t>> busy_children;
  std::vector<std::vector<double>> busy_child_times;
};

struct Arrays {
  std::vector<double> times;
  std::vector<int32_t> cells, tables;
  std::vector<uint8_t> same;
  std::vector<int64_t> src, dst;
};

// Rows of four tables with times over [0, 1000) and one in twenty timeless,
// 1 to 8 cells each, one in twenty same-table-only; links drawn uniformly.
Arrays base_arrays(std::mt19937_64& gen) {
  Arrays a;
  a.times.resize(kNodes);
  a.cells.resize(kNodes);
  a.tables.resize(kNodes);
  a.same.resize(kNodes);
  for (int64_t v = 0; v < kNodes; ++v) {
    a.times[v] = gen() % 20 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                 : static_cast<double>(gen() % 1'000'000) / 1000.0;
    a.cells[v] = 1 + static_cast<int32_t>(gen() % 8);
    a.tables[v] = static_cast<int32_t>(gen() % 4);
    a.same[v] = gen() % 20 == 0;
  }
  a.src.resize(kEdges);
  a.dst.resize(kEdges);
  for (int64_t k = 0; k < kEdges; ++k) {
    a.src[k] = static_cast<int64_t>(gen() % kNodes);
    a.dst[k] = static_cast<int64_t>(gen() % kNodes);
  }
  return a;
}

Fixture* build(Arrays& a, std::vector<int64_t> busy_rows,
               std::vector<std::vector<int64_t>> busy_children,
               std::vector<std::vector<double>> busy_times) {
  const auto n = static_cast<int64_t>(a.times.size());
  return new Fixture{
      relgraph::Graph(n, a.times.data(), a.cells.data(), a.tables.data(), a.same.data(),
                      static_cast<int64_t>(a.src.size()), a.src.data(), a.dst.data()),
      std::vector<uint8_t>(static_cast<size_t>(n), 1), std::move(busy_rows),
      std::move(busy_children), std::move(busy_times)};
}

const Fixture& fixture() {
  static Fixture* f = [] {
    std::mt19937_64 gen(12345);
    Arrays a = base_arrays(gen);
    return build(a, {}, {}, {});
  }();
  return *f;
}

// Index of each busy-row size in Fixture::busy_rows.
int busy_slot(int64_t children) { return children == 10 ? 0 : children == 10'000 ? 1 : 2; }

const Fixture& busy_fixture() {
  static Fixture* f = [] {
    std::mt19937_64 gen(12345);
    Arrays a = base_arrays(gen);
    std::vector<int64_t> rows;
    std::vector<std::vector<int64_t>> kids;
    std::vector<std::vector<double>> kid_times;
    for (int64_t count : {int64_t{10}, int64_t{10'000}, int64_t{1'000'000}}) {
      // The busy row itself: an ordinary timed row of table 0.
      const auto row = static_cast<int64_t>(a.times.size());
      a.times.push_back(0.0);
      a.cells.push_back(4);
      a.tables.push_back(0);
      a.same.push_back(0);
      std::vector<std::pair<double, int64_t>> by_time;
      for (int64_t i = 0; i < count; ++i) {
        const auto c = static_cast<int64_t>(a.times.size());
        const double t = static_cast<double>(gen() % 1'000'000) / 1000.0;
        a.times.push_back(t);
        a.cells.push_back(1 + static_cast<int32_t>(gen() % 8));
        a.tables.push_back(1 + static_cast<int32_t>(gen() % 3));
        a.same.push_back(gen() % 20 == 0);
        a.src.push_back(row);
        a.dst.push_back(c);
        // A second parent among the ordinary rows, and an ordinary child.
        a.src.push_back(static_cast<int64_t>(gen() % kNodes));
        a.dst.push_back(c);
        a.src.push_back(c);
        a.dst.push_back(static_cast<int64_t>(gen() % kNodes));
        by_time.emplace_back(t, c);
      }
      std::sort(by_time.begin(), by_time.end());
      rows.push_back(row);
      kids.emplace_back();
      kid_times.emplace_back();
      for (const auto& [t, c] : by_time) {
        kids.back().push_back(c);
        kid_times.back().push_back(t);
      }
    }
    return build(a, std::move(rows), std::move(kids), std::move(kid_times));
  }();
  return *f;
}

relgraph::Policy typical_policy() {
  relgraph::Policy p{};
  p.max_context_cells = 1000;
  p.max_seed_cells = 200;
  p.max_children = 4;
  p.num_walks = 16;
  p.walk_length = 8;
  p.seed = 7;
  p.recent_first = true;
  return p;
}

void BM_Assemble(benchmark::State& state) {
  const Fixture& f = fixture();
  const relgraph::Policy policy = typical_policy();
  std::vector<int64_t> nodes(kMaxNodes);
  std::vector<uint8_t> flags(kMaxNodes);
  constexpr double kTime = 800.0;
  // Targets differ per thread; the first call warms this thread's cache.
  int64_t target = 1 + state.thread_index() * 499'979;
  f.graph.assemble(target, kTime, f.mask.data(), policy, kPoolStart, kPoolSize, nodes.data(),
                   flags.data(), kMaxNodes);
  int64_t rows = 0;
  for (auto _ : state) {
    target = (target + 7919) % kNodes;
    const int32_t c = f.graph.assemble(target, kTime, f.mask.data(), policy, kPoolStart, kPoolSize,
                                       nodes.data(), flags.data(), kMaxNodes);
    if (c < 0) state.SkipWithError("assembly failed");
    rows += c;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/context"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Assemble)->Threads(1)->Threads(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AssembleNewTime(benchmark::State& state) {
  const Fixture& f = fixture();
  const relgraph::Policy policy = typical_policy();
  std::vector<int64_t> nodes(kMaxNodes);
  std::vector<uint8_t> flags(kMaxNodes);
  int64_t target = 1;
  double time = 500.0;
  for (auto _ : state) {
    target = (target + 7919) % kNodes;
    time += 0.5;  // never the previous call's time
    const int32_t c = f.graph.assemble(target, time, f.mask.data(), policy, kPoolStart, kPoolSize,
                                       nodes.data(), flags.data(), kMaxNodes);
    if (c < 0) state.SkipWithError("assembly failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleNewTime)->Unit(benchmark::kMicrosecond);

void BM_BusyRow(benchmark::State& state) {
  const Fixture& f = busy_fixture();
  const int slot = busy_slot(state.range(0));
  const bool admit_few = state.range(1) != 0;
  const bool same_time = state.range(2) != 0;
  const std::vector<int64_t>& kids = f.busy_children[static_cast<size_t>(slot)];
  const std::vector<double>& kid_times = f.busy_child_times[static_cast<size_t>(slot)];
  // The cut-off: after the 16th child (few) or after the last (all).
  const size_t admitted = admit_few ? std::min<size_t>(16, kids.size()) : kids.size();
  const double cutoff = kid_times[admitted - 1];
  const double gap = admitted < kids.size() ? kid_times[admitted] - cutoff : 1.0;
  const relgraph::Policy policy = typical_policy();
  std::vector<int64_t> nodes(kMaxNodes);
  std::vector<uint8_t> flags(kMaxNodes);
  size_t i = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    // Targets: the 16 latest admitted children in turn (so an expansion from
    // one admits the busy row's children up to it: few, or all of them).  A
    // new time per call moves the cut-off within the gap before the next
    // child, so the same rows stay admitted and only the time's identity
    // changes.
    const size_t targets = std::min<size_t>(16, admitted);
    const int64_t target = kids[admitted - 1 - i % targets];
    const double time =
        same_time ? cutoff : cutoff + gap * static_cast<double>(i % 1024 + 1) / 2048.0;
    ++i;
    const int32_t c = f.graph.assemble(target, time, f.mask.data(), policy, 0, 0, nodes.data(),
                                       flags.data(), kMaxNodes);
    if (c < 0) state.SkipWithError("assembly failed");
    rows += c;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/context"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BusyRow)
    ->ArgNames({"children", "admit_few", "same_time"})
    ->ArgsProduct({{10, 10'000, 1'000'000}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
