// Graph sampling speed: generator stream throughput (against a memory copy
// of the same size), each ChaCha kernel, relational graph construction at
// 1M nodes / 10M edges (time and peak memory), CSC newest-first queries, and
// the reference walk counter.  BM_GraphBuild/.../100 builds a graph whose
// links all start at 100 busy rows (the worst case for the busy-row index).
//
// VADUZ_BENCH_ISA=scalar|avx2|avx512 makes the generator benchmarks run on
// that kernel set (default: the widest the CPU supports); the label of each
// generator benchmark names the set it ran on.
//
//   BM_StreamToMemory   next_u32 word by word into a 1 MiB array
//   BM_NextU32          next_u32 word by word into a running sum (no stores)
//   BM_FillU32          fill_u32: the same stream in bulk into the array
//   BM_ChaChaKernel/i   the four-block kernels, each CPU-supported one
//   BM_ChaChaBlocks16/i the sixteen-block kernel of set i (0 scalar, 1 avx2,
//                       2 avx512)
//   BM_FirstU64Batch/n  seed derivation for n seeds at once
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/isa.h"
#include "graph/chacha.h"
#include "graph/csc.h"
#include "graph/graph.h"
#include "graph/rng.h"
#include "vaduz_u.h"

namespace {

// Cheap deterministic input data; independent of the generator under test.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Peak resident memory in bytes since the last reset_peak_rss().
long peak_rss_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

long current_rss_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// ---------------------------------------------------------------------------
// Generator.

constexpr size_t kStreamWords = 1 << 18;  // 1 MiB of stream

// Applies VADUZ_BENCH_ISA once (through the shared level, as for every
// other kernel) and names the kernel set in use.
const char* generator_isa() {
  static const char* name = [] {
    if (const char* want = std::getenv("VADUZ_BENCH_ISA")) {
      for (auto isa :
           {vaduz::cpu::Level::scalar, vaduz::cpu::Level::avx2, vaduz::cpu::Level::avx512}) {
        if (std::string(want) == relrng::detail::chacha_kernels_for(isa).name &&
            !vaduz::cpu::use_level(isa)) {
          std::fprintf(stderr, "VADUZ_BENCH_ISA=%s: not supported by this CPU\n", want);
          std::exit(2);
        }
      }
    }
    return relrng::detail::chacha_active().name;
  }();
  return name;
}

void BM_StreamToMemory(benchmark::State& state) {
  state.SetLabel(generator_isa());
  std::vector<uint32_t> out(kStreamWords);
  relrng::StdRng091 rng(42);
  for (auto _ : state) {
    for (uint32_t& w : out) w = rng.next_u32();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamWords * 4);
}
BENCHMARK(BM_StreamToMemory);

void BM_NextU32(benchmark::State& state) {
  state.SetLabel(generator_isa());
  relrng::StdRng091 rng(42);
  uint32_t acc = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kStreamWords; ++i) acc += rng.next_u32();
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kStreamWords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamWords * 4);
}
BENCHMARK(BM_NextU32);

void BM_FillU32(benchmark::State& state) {
  state.SetLabel(generator_isa());
  std::vector<uint32_t> out(kStreamWords);
  relrng::StdRng091 rng(42);
  for (auto _ : state) {
    rng.fill_u32(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamWords * 4);
}
BENCHMARK(BM_FillU32);

void BM_ChaChaBlocks16(benchmark::State& state) {
  const auto isa = static_cast<vaduz::cpu::Level>(state.range(0));
  if (!vaduz::cpu::level_supported(isa)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const relrng::detail::ChaChaKernels& k = relrng::detail::chacha_kernels_for(isa);
  state.SetLabel(k.name);
  relrng::StdRng091 rng(1);
  alignas(64) uint32_t buf[256];
  uint64_t counter = 0;
  for (auto _ : state) {
    k.blocks16(rng.key, counter, buf);
    counter += 16;
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(buf));
}
BENCHMARK(BM_ChaChaBlocks16)->DenseRange(0, 2);

void BM_FirstU64Batch(benchmark::State& state) {
  state.SetLabel(generator_isa());
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> seeds(n), out(n);
  for (size_t i = 0; i < n; ++i) seeds[i] = 0x1234567ull + i;
  for (auto _ : state) {
    relrng::first_u64_batch(seeds.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
    for (uint64_t& s : seeds) ++s;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FirstU64Batch)->Arg(1)->Arg(16)->Arg(128);

void BM_MemcpySameSize(benchmark::State& state) {
  std::vector<uint32_t> src(kStreamWords, 7), dst(kStreamWords);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kStreamWords * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamWords * 4);
}
BENCHMARK(BM_MemcpySameSize);

void BM_ChaChaKernel(benchmark::State& state) {
  int n = 0;
  const relrng::detail::ChaChaKernel* kernels = relrng::detail::chacha12_kernels(&n);
  if (state.range(0) >= n) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const relrng::detail::ChaChaKernel& k = kernels[state.range(0)];
  state.SetLabel(k.name);
  relrng::StdRng091 rng(1);
  alignas(64) uint32_t buf[64];
  uint64_t counter = 0;
  for (auto _ : state) {
    k.fn(rng.key, counter, buf);
    counter += 4;
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(buf));
}
BENCHMARK(BM_ChaChaKernel)->DenseRange(0, 3);

void BM_UniformBelow(benchmark::State& state) {
  state.SetLabel(generator_isa());
  relrng::StdRng091 rng(3);
  uint32_t acc = 0;
  for (auto _ : state) acc += rng.uniform_below(1000003u);
  benchmark::DoNotOptimize(acc);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UniformBelow);

void BM_RandSample(benchmark::State& state) {
  relrng::StdRng091 rng(3);
  const auto length = static_cast<int32_t>(state.range(0));
  const auto amount = static_cast<int32_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(relgraph::rand_sample(rng, length, amount));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RandSample)
    ->Args({5, 2})
    ->Args({100, 20})
    ->Args({100000, 700})
    ->Args({1000000, 200})
    ->Args({1000000, 20000});

// As context assembly samples: the result and scratch vectors are kept, so a
// call pays for its draws rather than for fresh pages from the allocator.
void BM_RandSampleInto(benchmark::State& state) {
  relrng::StdRng091 rng(3);
  const auto length = static_cast<int32_t>(state.range(0));
  const auto amount = static_cast<int32_t>(state.range(1));
  std::vector<uint32_t> out;
  relgraph::SampleScratch scratch;
  for (auto _ : state) {
    relgraph::rand_sample_into(rng, length, amount, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RandSampleInto)
    ->Args({5, 2})
    ->Args({100, 20})
    ->Args({100000, 700})
    ->Args({1000000, 200})
    ->Args({1000000, 20000});

// ---------------------------------------------------------------------------
// Relational graph: 1M nodes, 10M edges.

struct GraphInput {
  int64_t n, m;
  std::vector<double> times;
  std::vector<int32_t> cells, table_ids;
  std::vector<uint8_t> same_table_only;
  std::vector<int64_t> src, dst;

  // busy_sources > 0: every link starts at one of that many rows (busy rows
  // of about m / busy_sources children each), and one row in twenty is
  // same-table-only, so that every busy row is indexed.
  GraphInput(int64_t nodes, int64_t edges, int64_t busy_sources = 0) : n(nodes), m(edges) {
    SplitMix r{9};
    times.resize(n);
    cells.resize(n);
    table_ids.resize(n);
    same_table_only.resize(n);
    for (int64_t v = 0; v < n; ++v) {
      times[v] = r.next() % 20 == 0 ? NAN : static_cast<double>(r.next() % 100000);
      cells[v] = static_cast<int32_t>(r.next() % 12);
      table_ids[v] = static_cast<int32_t>(r.next() % 8);
      same_table_only[v] = busy_sources > 0 && v % 20 == 0;
    }
    src.resize(m);
    dst.resize(m);
    for (int64_t k = 0; k < m; ++k) {
      src[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
      dst[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
      if (busy_sources > 0) src[k] %= busy_sources;
    }
  }
};

// Args: nodes, edges, busy sources (0: links drawn uniformly).
void BM_GraphBuild(benchmark::State& state) {
  GraphInput in(state.range(0), state.range(1), state.range(2));
  long peak_extra = 0;
  for (auto _ : state) {
    const long before = current_rss_bytes();
    reset_peak_rss();
    char err[128] = "";
    void* g = rel_graph_build(in.n, in.times.data(), in.cells.data(), in.table_ids.data(),
                              in.same_table_only.data(), in.m, in.src.data(), in.dst.data(), err,
                              sizeof(err));
    if (g == nullptr) {
      state.SkipWithError(err);
      return;
    }
    peak_extra = std::max(peak_extra, peak_rss_bytes() - before);
    state.PauseTiming();
    rel_graph_free(g);
    state.ResumeTiming();
  }
  state.counters["peak_MiB_above_inputs"] = static_cast<double>(peak_extra) / (1 << 20);
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(in.m) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GraphBuild)
    ->Args({1000000, 10000000, 0})
    ->Args({1000000, 10000000, 100})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// CSC adjacency.

void BM_CscChildren(benchmark::State& state) {
  const int64_t n = state.range(0), m = state.range(1);
  const auto limit = static_cast<int32_t>(state.range(2));
  SplitMix r{4};
  std::vector<int64_t> src(m), dst(m);
  std::vector<double> t(m);
  for (int64_t k = 0; k < m; ++k) {
    src[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
    dst[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
    t[k] = static_cast<double>(r.next() % 100000);
  }
  char err[128] = "";
  std::unique_ptr<void, void (*)(void*)> h(
      csc_build(n, m, src.data(), dst.data(), t.data(), err, sizeof(err)), csc_free);
  std::vector<int64_t> out(static_cast<size_t>(limit));
  // Random nodes and cut-offs, precomputed so the query dominates.
  std::vector<std::pair<int64_t, double>> q(1 << 16);
  for (auto& [node, time] : q) {
    node = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
    time = static_cast<double>(r.next() % 100000);
  }
  size_t i = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const auto& [node, time] = q[i++ & (q.size() - 1)];
    int32_t count = 0;
    csc_children(h.get(), node, limit, out.data(), &count, err, sizeof(err), time);
    total += count;
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CscChildren)->Args({1000, 100000, 10})->Args({1000000, 10000000, 10});

void BM_CscBuild(benchmark::State& state) {
  const int64_t n = state.range(0), m = state.range(1);
  SplitMix r{4};
  std::vector<int64_t> src(m), dst(m);
  std::vector<double> t(m);
  for (int64_t k = 0; k < m; ++k) {
    src[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
    dst[k] = static_cast<int64_t>(r.next() % static_cast<uint64_t>(n));
    t[k] = static_cast<double>(r.next() % 100000);
  }
  for (auto _ : state) {
    char err[128] = "";
    void* h = csc_build(n, m, src.data(), dst.data(), t.data(), err, sizeof(err));
    state.PauseTiming();
    csc_free(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CscBuild)->Args({1000000, 10000000})->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------
// Reference walk counts: steps per second on a random 100k-node graph.

void BM_ReferenceWalk(benchmark::State& state) {
  const int32_t n = 100000, deg = 10;
  std::vector<int32_t> indptr(n + 1), indices(static_cast<size_t>(n) * deg);
  SplitMix r{2};
  for (int32_t v = 0; v <= n; ++v) indptr[v] = v * deg;
  for (int32_t& x : indices) x = static_cast<int32_t>(r.next() % n);
  std::vector<uint8_t> mask(n, 1);
  std::vector<int32_t> counts(n);
  const int32_t walks = 1000, length = 100;
  for (auto _ : state)
    rt_reference_walk_counts(n, indptr.data(), indices.data(), 0, mask.data(), 5, walks, length,
                             counts.data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * walks * length);
}
BENCHMARK(BM_ReferenceWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
