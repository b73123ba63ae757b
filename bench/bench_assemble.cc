// Context assembly throughput on a graph of one million rows and five million
// foreign-key links, with a typical policy: a context of 1000 cells, 200
// cells per expansion, 4 children per node, 16 walks of length 8, and a pool
// of 100000 rows.
//
//   BM_Assemble/threads:1, /threads:2  contexts per second at one cut-off time
//                                      (the per-thread walk cache is warm)
//   BM_AssembleNewTime                 one call at a time differing from the
//                                      previous call's: cache rebuild + call
#include <benchmark/benchmark.h>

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
};

// Rows of four tables with times over [0, 1000) and one in twenty timeless,
// 1 to 8 cells each, one in twenty same-table-only; links drawn uniformly.
const Fixture& fixture() {
  static const Fixture* f = [] {
    std::mt19937_64 gen(12345);
    std::vector<double> times(kNodes);
    std::vector<int32_t> cells(kNodes), tables(kNodes);
    std::vector<uint8_t> same(kNodes);
    for (int64_t v = 0; v < kNodes; ++v) {
      times[v] = gen() % 20 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                 : static_cast<double>(gen() % 1'000'000) / 1000.0;
      cells[v] = 1 + static_cast<int32_t>(gen() % 8);
      tables[v] = static_cast<int32_t>(gen() % 4);
      same[v] = gen() % 20 == 0;
    }
    std::vector<int64_t> src(kEdges), dst(kEdges);
    for (int64_t k = 0; k < kEdges; ++k) {
      src[k] = static_cast<int64_t>(gen() % kNodes);
      dst[k] = static_cast<int64_t>(gen() % kNodes);
    }
    return new Fixture{relgraph::Graph(kNodes, times.data(), cells.data(), tables.data(),
                                       same.data(), kEdges, src.data(), dst.data()),
                       std::vector<uint8_t>(kNodes, 1)};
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
    time += 0.5;  // never the previous call's time: the cache is rebuilt
    const int32_t c = f.graph.assemble(target, time, f.mask.data(), policy, kPoolStart, kPoolSize,
                                       nodes.data(), flags.data(), kMaxNodes);
    if (c < 0) state.SkipWithError("assembly failed");
  }
}
BENCHMARK(BM_AssembleNewTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
