// Forward-pass speed through rt_forward, on generated full-architecture
// checkpoints, for the batch shapes hosts send.
//
//   bench_forward --benchmark_filter='F32/8/256'
//   bench_forward --benchmark_filter=Prepare
//
// Arguments: kind (0 f32, 3 i8, 4 q4), B, S, threads.  Counters:
//   cells/s      B*S cells per second of rt_forward;
//   GFLOPs       matrix-product work (170.3 MFLOP per cell) per second;
//   rss_over_MB  peak resident memory of the process minus its resident
//                memory right after the model was loaded.  The peak never
//                falls, so the figure holds for the first kind a process
//                runs and for batches no smaller than earlier ones: filter
//                to one kind (e.g. 'kind:3/') for the memory of I8 or Q4.
//   ms_<stage>   wall milliseconds per pass of each stage (prepare, norm,
//                qkvg, attend, out_proj, ffn_in, ffn_act, ffn_out, decode),
//                timed by the thread that drives the pass; they add up to
//                nearly the whole pass.  VADUZ_BENCH_STAGES=0 leaves the
//                stage timers off.
// Checkpoints are written to $TMPDIR once per kind and reused.
// VADUZ_BENCH_ISA=scalar|avx2|avx512 runs the pass on that kernel set
// instead of the best one the CPU has.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint_gen.h"
#include "rt/batch.h"
#include "rt/forward.h"
#include "rt/math.h"
#include "rt/model.h"
#include "rt/prepare.h"
#include "rt/stages.h"
#include "vaduz_u.h"

namespace {

using vaduz_tools::WeightKind;

// Matrix-product FLOPs per cell: per block three fused projections (2048 x
// 512) and output projections (512 x 512), then w1, w3 (2048 x 512) and w2.
constexpr double kFlopsPerCell = 2.0 * 12 * (3 * (2048.0 * 512 + 512.0 * 512) + 3 * 2048.0 * 512);

double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

struct Loaded {
  int kind = -1;
  void* model = nullptr;
  double rss_after_load = 0;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void* model_of(int kind) {
  Loaded& l = loaded();
  if (l.kind == kind) return l.model;
  if (const char* isa = std::getenv("VADUZ_BENCH_ISA")) {
    for (rt::math::Isa i : {rt::math::Isa::scalar, rt::math::Isa::avx2, rt::math::Isa::avx512}) {
      if (std::string(isa) == rt::math::isa_name(i)) rt::math::use_isa(i);
    }
  }
  rt_model_free(l.model);
  l.model = nullptr;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/vaduz_bench_forward_" +
                           vaduz_tools::kind_name(static_cast<WeightKind>(kind)) + ".safetensors";
  if (std::ifstream(path).fail()) {
    vaduz_tools::CheckpointOptions opts;
    opts.kind = static_cast<WeightKind>(kind);
    vaduz_tools::write_checkpoint(path, opts);
  }
  char err[256] = {};
  l.model = rt_model_load(path.c_str(), err, sizeof err);
  if (l.model == nullptr) {
    std::fprintf(stderr, "load failed: %s\n", err);
    std::abort();
  }
  l.kind = kind;
  l.rss_after_load = rss_mb();
  return l.model;
}

// B sequences of S cells shaped like assembled contexts: rows of eight
// cells from three tables, each child row naming a parent row; column
// values are numbers, texts, datetimes and booleans; one masked cell per
// sequence (the target) and a little padding at the end.
rt::Batch context_batch(int B, int S) {
  const size_t N = static_cast<size_t>(B) * S;
  rt::Batch b;
  b.B = B;
  b.S = S;
  b.node_ids.resize(N);
  b.parent_ids.assign(N * 5, -1);
  b.column_ids.resize(N);
  b.table_ids.resize(N);
  b.is_padding.assign(N, 0);
  b.sem_types.resize(N);
  b.is_masked.assign(N, 0);
  b.number_values.resize(N);
  b.datetime_values.resize(N);
  b.boolean_values.resize(N);
  b.text_embeddings.resize(N * 384);
  b.column_name_embeddings.resize(N * 384);
  uint32_t seed = 99;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  };
  for (float& x : b.text_embeddings) x = rnd();
  for (float& x : b.column_name_embeddings) x = rnd();
  for (int q = 0; q < B; ++q) {
    for (int s = 0; s < S; ++s) {
      const size_t i = static_cast<size_t>(q) * S + s;
      const int row = s / 8, col = s % 8, table = row % 3;
      b.node_ids[i] = row;
      b.table_ids[i] = table;
      b.column_ids[i] = table * 8 + col;
      if (table > 0) b.parent_ids[i * 5] = row - 1;
      b.sem_types[i] = col % 4;
      b.number_values[i] = rnd();
      b.datetime_values[i] = rnd();
      b.boolean_values[i] = rnd() > 0 ? 1.0f : 0.0f;
      b.is_padding[i] = s >= S - S / 32 ? 1 : 0;
    }
    b.is_masked[static_cast<size_t>(q) * S] = 1;
  }
  return b;
}

// VADUZ_BENCH_BUDGET_MB sets the working-memory budget: a smaller one shows
// at a small batch what a large one would do, and how group size plays on
// speed.
void apply_budget() {
  if (const char* mb = std::getenv("VADUZ_BENCH_BUDGET_MB")) {
    rt::detail::set_working_memory_budget(static_cast<size_t>(std::atof(mb) * 1048576.0));
  }
}

// The ms_<stage> counters: timers on from construction (unless
// VADUZ_BENCH_STAGES=0), reported per iteration by report().
class StageCounters {
 public:
  StageCounters() {
    const char* env = std::getenv("VADUZ_BENCH_STAGES");
    on_ = env == nullptr || std::string(env) != "0";
    rt::detail::stage_timing(on_);
    rt::detail::take_stage_times(ns_);  // drop whatever ran before
  }
  void report(benchmark::State& state) {
    rt::detail::take_stage_times(ns_);
    rt::detail::stage_timing(false);
    if (!on_) return;
    for (int i = 0; i < rt::detail::kStages; ++i) {
      state.counters[std::string("ms_") + rt::detail::stage_name(static_cast<rt::detail::Stage>(i))] =
          benchmark::Counter(static_cast<double>(ns_[i]) / 1e6, benchmark::Counter::kAvgIterations);
    }
  }

 private:
  bool on_ = true;
  int64_t ns_[rt::detail::kStages];
};

void BM_Forward(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int B = static_cast<int>(state.range(1)), S = static_cast<int>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  void* model = model_of(kind);
  const rt::Batch b = context_batch(B, S);
  std::vector<float> out(B);
  char err[256] = {};
  apply_budget();
  StageCounters stages;
  for (auto _ : state) {
    if (rt_forward(model, B, S, b.node_ids.data(), b.parent_ids.data(), b.column_ids.data(),
                   b.table_ids.data(), b.is_padding.data(), b.sem_types.data(), b.is_masked.data(),
                   b.number_values.data(), b.datetime_values.data(), b.boolean_values.data(),
                   b.text_embeddings.data(), b.column_name_embeddings.data(), threads, out.data(),
                   err, sizeof err) != 0) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double cells = static_cast<double>(B) * S;
  state.counters["cells/s"] =
      benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOPs"] = benchmark::Counter(cells * kFlopsPerCell / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_over_MB"] = peak_rss_mb() - loaded().rss_after_load;
  stages.report(state);
}

// Peak working memory of one pass over a very large batch: the process's
// peak resident memory minus its resident memory once the model is loaded
// and the caller's arrays are built (the pass must stay within its budget
// of 512 MiB plus the per-thread scratch, whatever B*S).  ru_maxrss never
// falls, so run each shape in a process of its own and before any other
// benchmark, e.g.
//   bench_forward --benchmark_filter='ForwardMemory/kind:0/B:256/'
//   bench_forward --benchmark_filter='ForwardMemory/kind:4/B:4096/'
void BM_ForwardMemory(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int B = static_cast<int>(state.range(1)), S = static_cast<int>(state.range(2));
  void* model = model_of(kind);
  const rt::Batch b = context_batch(B, S);
  std::vector<float> out(B);
  char err[256] = {};
  apply_budget();
  const double before = rss_mb();
  for (auto _ : state) {
    if (rt_forward(model, B, S, b.node_ids.data(), b.parent_ids.data(), b.column_ids.data(),
                   b.table_ids.data(), b.is_padding.data(), b.sem_types.data(), b.is_masked.data(),
                   b.number_values.data(), b.datetime_values.data(), b.boolean_values.data(),
                   b.text_embeddings.data(), b.column_name_embeddings.data(), 2, out.data(), err,
                   sizeof err) != 0) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(B) * S, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pass_peak_MB"] = peak_rss_mb() - before;
  rt::ForwardOpts opts;
  opts.threads = 2;
  state.counters["planned_MB"] =
      static_cast<double>(
          rt::detail::plan_groups(*static_cast<const rt::Model*>(model), B, S, opts).bytes) /
      1048576.0;
  state.counters["inputs_MB"] = before - loaded().rss_after_load;
}

// Exact versus int8 precision on the shapes hosts send:
//   bench_forward --benchmark_filter=Precision
// Arguments: kind (0 f32, 3 i8, 4 q4), int8 (0 exact, 1 int8), B, S,
// threads.  The variants of one shape and thread count run next to each
// other, so a change of load hits them alike.  The ms_<stage> counters are
// those of BM_Forward.
void BM_Precision(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool int8 = state.range(1) != 0;
  const int B = static_cast<int>(state.range(2)), S = static_cast<int>(state.range(3));
  const int threads = static_cast<int>(state.range(4));
  void* model = model_of(kind);
  char err[256] = {};
  if (rt_model_set_precision(model, int8 ? "int8" : "exact", err, sizeof err) != 0) {
    state.SkipWithError(err);
    return;
  }
  const rt::Batch b = context_batch(B, S);
  std::vector<float> out(B);
  StageCounters stages;
  for (auto _ : state) {
    if (rt_forward(model, B, S, b.node_ids.data(), b.parent_ids.data(), b.column_ids.data(),
                   b.table_ids.data(), b.is_padding.data(), b.sem_types.data(), b.is_masked.data(),
                   b.number_values.data(), b.datetime_values.data(), b.boolean_values.data(),
                   b.text_embeddings.data(), b.column_name_embeddings.data(), threads, out.data(),
                   err, sizeof err) != 0) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(B) * S,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  stages.report(state);
  rt_model_set_precision(model, "exact", err, sizeof err);
}

void precision_shapes(benchmark::internal::Benchmark* b) {
  for (auto [B, S] : {std::pair{1, 4}, {1, 256}, {8, 256}, {32, 256}}) {
    for (int threads : {1, 2}) {
      for (auto [kind, int8] : {std::pair{0, 0}, {4, 0}, {4, 1}, {3, 0}, {3, 1}})
        b->Args({kind, int8, B, S, threads});
    }
  }
}

// Preparation alone (ordering, segments, encoding) for a large batch.
void BM_Prepare(benchmark::State& state) {
  const int B = static_cast<int>(state.range(0)), S = static_cast<int>(state.range(1));
  const rt::Model& m = *static_cast<const rt::Model*>(model_of(0));
  const rt::Batch b = context_batch(B, S);
  for (auto _ : state) {
    rt::Output out;
    rt::detail::Prepared p = rt::detail::prepare(m, rt::view_of(b), out, false);
    benchmark::DoNotOptimize(p.hidden.data());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(B) * S, benchmark::Counter::kIsIterationInvariantRate);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 3, 4}) {
    for (int threads : {1, 2}) {
      // (1, 4) and (4, 1): the few-row products of tiny requests.
      for (auto [B, S] : {std::pair{1, 4}, {4, 1}, {1, 32}, {1, 256}, {8, 256}, {64, 128}, {32, 256},
                          {8, 1024}}) {
        b->Args({kind, B, S, threads});
      }
    }
  }
}

BENCHMARK(BM_Forward)
    ->Apply(shapes)
    ->ArgNames({"kind", "B", "S", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ForwardMemory)
    ->Args({0, 256, 256})
    ->Args({0, 64, 256})
    ->Args({4, 64, 256})
    ->Args({4, 256, 256})
    ->Args({4, 4096, 256})
    ->ArgNames({"kind", "B", "S"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Precision)
    ->Apply(precision_shapes)
    ->ArgNames({"kind", "int8", "B", "S", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_Prepare)->Args({8, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
