// Matrix-product speed on the runtime's shapes, side by side with OpenBLAS and
// oneDNN (when the build found them) in the same process and run.
//
//   bench_gemm --benchmark_filter=F32          fp32 products
//   bench_gemm --benchmark_filter='Quant|Read'  quantized products, bandwidth
//   OPENBLAS_CORETYPE=SkylakeX bench_gemm --benchmark_filter=OpenBlas
//
// Counters: GFLOPs (2 M N K per second), and for quantized products and the
// read baseline, bytes/s of weight data (weights plus scales).
//
// On a shared or virtual machine the speed drifts by 10 % or more from one
// minute to the next; compare libraries with interleaved repetitions:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/hugepages.h"
#include "rt/kernels.h"
#include "rt/math.h"
#include "rt/pool.h"

#ifdef VADUZ_BENCH_OPENBLAS
#include <cblas.h>
#endif
#ifdef VADUZ_BENCH_DNNL
#include <dnnl.hpp>
extern "C" void omp_set_num_threads(int);
#endif

namespace {

using rt::DType;

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

// A weight of the given kind with random contents and its own storage.
struct BenchWeight {
  rt::Weight w;
  std::vector<float> f32;
  std::vector<uint8_t> raw, scale;
  size_t bytes = 0;  // weight plus scale bytes a product reads

  BenchWeight(DType kind, int rows, int cols) {
    const size_t n = static_cast<size_t>(rows) * cols;
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    w.dtype = kind;
    w.rows = rows;
    w.cols = cols;
    switch (kind) {
      case DType::F32:
        f32 = random_floats(n, 7);
        break;
      case DType::F16:
        raw.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
          uint16_t h =
              static_cast<uint16_t>(0x3000 | (next() >> 20 & 0x3FF) | (next() >> 16 & 0x8000));
          std::memcpy(&raw[2 * i], &h, 2);
        }
        break;
      case DType::I8:
        raw.resize(n);
        for (uint8_t& b : raw) b = static_cast<uint8_t>(next() >> 24);
        scale.resize(4 * static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
          float s = 0.01f;
          std::memcpy(&scale[4 * r], &s, 4);
        }
        break;
      case DType::Q4:
        raw.resize(n / 2);
        for (uint8_t& b : raw) b = static_cast<uint8_t>(next() >> 24);
        scale.resize(static_cast<size_t>(rows) * (cols / 32) * 4);
        for (size_t g = 0; g < scale.size() / 4; ++g) {
          const uint16_t s = 0x2000, m = 0xA400;  // 2^-7 and -2^-6
          std::memcpy(&scale[4 * g], &s, 2);
          std::memcpy(&scale[4 * g + 2], &m, 2);
        }
        break;
    }
    w.f32 = f32.empty() ? nullptr : f32.data();
    w.raw = raw.empty() ? nullptr : raw.data();
    w.scale = scale.empty() ? nullptr : scale.data();
    bytes = f32.size() * 4 + raw.size() + scale.size();
  }
};

void set_flops(benchmark::State& state, int M, int N, int K) {
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * M * N * K * 1e-9 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Args: N, K (the weight), M (rows of activations).
void shapes(benchmark::internal::Benchmark* b) {
  for (auto [N, K] : {std::pair{2048, 512}, {512, 512}, {512, 2048}, {384, 512}})
    for (int M : {1, 4, 16, 64, 256, 1024, 8192}) b->Args({N, K, M});
  b->ArgNames({"N", "K", "M"})->UseRealTime();
}

void small_shapes(benchmark::internal::Benchmark* b) {
  for (auto [N, K] : {std::pair{2048, 512}, {512, 2048}})
    for (int M : {1, 2, 4, 16, 64, 256}) b->Args({N, K, M});
  b->ArgNames({"N", "K", "M"})->UseRealTime();
}

// ---------------------------------------------------------------- ours, fp32

void BM_F32_Ours_gemm_nt(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2);
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       B = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> C(static_cast<size_t>(M) * N);
  for (auto _ : state) {
    rt::math::gemm_nt(A.data(), B.data(), C.data(), M, N, K, K, K, N, 0.0f);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
  state.SetLabel(rt::math::isa_name(rt::math::active_isa()));
}
BENCHMARK(BM_F32_Ours_gemm_nt)->Apply(shapes);

void BM_F32_Ours_gemm_nt_avx2(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2);
  if (!rt::math::isa_supported(rt::math::Isa::avx2)) {
    state.SkipWithError("no AVX2");
    return;
  }
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       B = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> C(static_cast<size_t>(M) * N);
  for (auto _ : state) {
    rt::math::gemm_nt_isa(rt::math::Isa::avx2, A.data(), B.data(), C.data(), M, N, K, K, K, N,
                          0.0f);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
}
BENCHMARK(BM_F32_Ours_gemm_nt_avx2)->Apply(small_shapes);

// matmul (linear layer) on all pool threads, and the same row chunks run
// serially on one thread for the scaling ratio.
void BM_F32_Ours_matmul_pool(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2);
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       W = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> bias(N, 0.5f), C(static_cast<size_t>(M) * N);
  rt::Linear L{W.data(), bias.data(), N, K};
  for (auto _ : state) {
    rt::math::matmul(A.data(), L, C.data(), M);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
  state.counters["threads"] = rt::Pool::get().threads();
}
BENCHMARK(BM_F32_Ours_matmul_pool)->Apply(shapes);

// gemm_nt split by rows over every pool thread, as the forward pass splits
// its fp32 products, with buffers on huge pages as there.  Args: N, K, M and
// rows per pool item.
void BM_F32_Ours_row_split(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2), rows = state.range(3);
  std::vector<float> A, W, C;
  vaduz::resize_huge(A, static_cast<size_t>(M) * K);
  vaduz::resize_huge(W, static_cast<size_t>(N) * K);
  vaduz::resize_huge(C, static_cast<size_t>(M) * N);
  A = random_floats(A.size(), 1);
  W = random_floats(W.size(), 2);
  rt::Pool& pool = rt::Pool::get();
  for (auto _ : state) {
    pool.run(pool.threads(), (M + rows - 1) / rows, [&](int, int t) {
      const int r0 = t * rows;
      rt::math::gemm_nt(A.data() + static_cast<size_t>(r0) * K, W.data(),
                        C.data() + static_cast<size_t>(r0) * N, std::min(rows, M - r0), N, K, K,
                        K, N, 0.0f);
    });
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
}
BENCHMARK(BM_F32_Ours_row_split)
    ->ArgsProduct({{2048}, {512}, {8192}, {64, 128, 256, 512, 4096}})
    ->ArgsProduct({{512}, {2048}, {8192}, {64, 128, 256, 512, 4096}})
    ->ArgNames({"N", "K", "M", "rows"})
    ->UseRealTime();

// The same code as matmul / matmul_w on a pool without workers.
rt::Pool& one_thread() {
  static rt::Pool pool(0);
  return pool;
}

void BM_F32_Ours_matmul_1thread(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2);
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       W = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> bias(N, 0.5f), C(static_cast<size_t>(M) * N);
  rt::Linear L{W.data(), bias.data(), N, K};
  for (auto _ : state) {
    rt::math::detail::matmul_on(one_thread(), A.data(), L, C.data(), M);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
}
BENCHMARK(BM_F32_Ours_matmul_1thread)->Apply(shapes);

// ---------------------------------------------------------------- quantized

// Args: kind, N, K, M.  Quantized kinds run on all pool threads.
void BM_Quant_Ours_matmul_w(benchmark::State& state) {
  const auto kind = static_cast<DType>(state.range(0));
  const int N = state.range(1), K = state.range(2), M = state.range(3);
  BenchWeight bw(kind, N, K);
  auto X = random_floats(static_cast<size_t>(M) * K, 3);
  std::vector<float> Y(static_cast<size_t>(M) * N);
  for (auto _ : state) {
    rt::math::matmul_w(X.data(), bw.w, Y.data(), M);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
  state.SetBytesProcessed(static_cast<int64_t>(bw.bytes) * state.iterations());
  state.SetLabel(kind == DType::F32 ? "1 thread" : "pool");
}

// The quantized product on one thread: the single-thread cost of
// dequantization plus product, comparable with F32 (kind 0).
void BM_Quant_Ours_matmul_w_1thread(benchmark::State& state) {
  const auto kind = static_cast<DType>(state.range(0));
  const int N = state.range(1), K = state.range(2), M = state.range(3);
  BenchWeight bw(kind, N, K);
  auto X = random_floats(static_cast<size_t>(M) * K, 3);
  std::vector<float> Y(static_cast<size_t>(M) * N);
  for (auto _ : state) {
    rt::math::detail::matmul_w_on(one_thread(), X.data(), bw.w, Y.data(), M);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
  state.SetBytesProcessed(static_cast<int64_t>(bw.bytes) * state.iterations());
}

void quant_args(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 4; ++kind)
    for (auto [N, K] : {std::pair{2048, 512}, {512, 2048}})
      for (int M : {1, 2, 4, 16, 64, 256, 1024}) b->Args({kind, N, K, M});
  b->ArgNames({"kind", "N", "K", "M"})->UseRealTime();
}
BENCHMARK(BM_Quant_Ours_matmul_w)->Apply(quant_args);
BENCHMARK(BM_Quant_Ours_matmul_w_1thread)->Apply(quant_args);

// Plain read of a buffer as large as a weight of each kind (2048 x 512):
// the bandwidth baseline for the M = 1..4 products.  Args: bytes, threads.
// The fixed cost of one pool run: two trivial items on all threads.
void BM_PoolRun(benchmark::State& state) {
  rt::Pool& pool = rt::Pool::get();
  alignas(64) int hits[2][16] = {};
  for (auto _ : state) {
    pool.run(pool.threads(), 2, [&](int, int i) { ++hits[i][0]; });
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_PoolRun)->UseRealTime();

void BM_Read(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  std::vector<uint64_t> buf(bytes / 8, 1);
  rt::Pool& pool = rt::Pool::get();
  const int parts = 64;
  std::vector<uint64_t> sums(parts);
  for (auto _ : state) {
    pool.run(threads, parts, [&](int, int p) {
      const size_t n = buf.size() / parts;
      const uint64_t* q = buf.data() + p * n;
      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (size_t i = 0; i + 4 <= n; i += 4) {
        s0 += q[i];
        s1 += q[i + 1];
        s2 += q[i + 2];
        s3 += q[i + 3];
      }
      sums[p] = s0 + s1 + s2 + s3;
    });
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Read)
    ->ArgsProduct({{2048 * 512 / 2 + 2048 * 16 * 4, 2048 * 512 + 2048 * 4, 2048 * 512 * 2,
                    2048 * 512 * 4},
                   {1, 2}})
    ->ArgNames({"bytes", "threads"})
    ->UseRealTime();

// ---------------------------------------------------------------- OpenBLAS

#ifdef VADUZ_BENCH_OPENBLAS
void BM_F32_OpenBlas(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1), M = state.range(2), threads = state.range(3);
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       B = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> C(static_cast<size_t>(M) * N);
  openblas_set_num_threads(threads);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, A.data(), K, B.data(), K,
                0.0f, C.data(), N);
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
  state.SetLabel(openblas_get_corename());
}
BENCHMARK(BM_F32_OpenBlas)
    ->ArgsProduct({{2048}, {512}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgsProduct({{512}, {512, 2048}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgsProduct({{384}, {512}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgNames({"N", "K", "M", "threads"})
    ->UseRealTime();
#endif

// ---------------------------------------------------------------- oneDNN

#ifdef VADUZ_BENCH_DNNL
// Weights reordered once into the library's preferred layout, as a runtime
// that packs at load time would; only the product is timed.
void BM_F32_OneDnn_packed(benchmark::State& state) {
  using namespace dnnl;
  const int N = state.range(0), K = state.range(1), M = state.range(2), threads = state.range(3);
  omp_set_num_threads(threads);
  engine eng(engine::kind::cpu, 0);
  stream s(eng);
  auto A = random_floats(static_cast<size_t>(M) * K, 1),
       B = random_floats(static_cast<size_t>(N) * K, 2);
  std::vector<float> C(static_cast<size_t>(M) * N);
  memory::desc a_md({M, K}, memory::data_type::f32, memory::format_tag::ab);
  memory::desc b_plain({K, N}, memory::data_type::f32, memory::format_tag::ba);  // our N x K rows
  memory::desc b_any({K, N}, memory::data_type::f32, memory::format_tag::any);
  memory::desc c_md({M, N}, memory::data_type::f32, memory::format_tag::ab);
  matmul::primitive_desc pd(matmul::desc(a_md, b_any, c_md), eng);
  memory a_mem(a_md, eng, A.data()), c_mem(c_md, eng, C.data());
  memory b_src(b_plain, eng, B.data()), b_mem(pd.weights_desc(), eng);
  reorder(b_src, b_mem).execute(s, b_src, b_mem);
  matmul prim(pd);
  for (auto _ : state) {
    prim.execute(s, {{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}});
    s.wait();
    benchmark::ClobberMemory();
  }
  set_flops(state, M, N, K);
}
BENCHMARK(BM_F32_OneDnn_packed)
    ->ArgsProduct({{2048}, {512}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgsProduct({{512}, {512, 2048}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgsProduct({{384}, {512}, {1, 4, 16, 64, 256, 1024, 8192}, {1, 2}})
    ->ArgNames({"N", "K", "M", "threads"})
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
