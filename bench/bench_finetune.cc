// Fine-tune head prediction on 100 000 feature rows (205 MB of floats, far
// beyond the caches), for a binary head and a 16-class head, on every kernel
// this CPU runs, next to the time needed just to read the features once.
//
//   BM_Predict/outputs:N/kernel:K   rows/s (items) and feature bytes/s
//   BM_ReadFeatures                 one pass over the same bytes: the
//                                   memory-bandwidth bound for BM_Predict
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "finetune/head.h"
#include "finetune/kernels.h"

namespace {

constexpr int kRows = 100'000;
constexpr int kD = 512;

const std::vector<float>& features() {
  static const std::vector<float>* f = [] {
    auto* v = new std::vector<float>(static_cast<size_t>(kRows) * kD);
    uint32_t s = 1;
    for (float& x : *v) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) * (1.0f / 16777216.0f) - 0.5f;
    }
    return v;
  }();
  return *f;
}

rt::FineTuneHead make_head(int outputs) {
  rt::FineTuneHead h;
  h.task = outputs == 1 ? rt::FineTuneTask::Binary : rt::FineTuneTask::Multiclass;
  h.outputs = outputs;
  h.weight.resize(static_cast<size_t>(outputs) * kD);
  for (size_t i = 0; i < h.weight.size(); ++i) h.weight[i] = 0.001f * static_cast<float>(i % 97);
  h.bias.assign(outputs, 0.25f);
  return h;
}

void BM_Predict(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  rt::math::HeadKernel kernels[8];
  const int n = rt::math::head_kernels(kernels, 8);
  if (state.range(1) >= n) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const rt::math::HeadKernel& kernel = kernels[state.range(1)];
  state.SetLabel(kernel.name);
  const rt::FineTuneHead head = make_head(outputs);
  const std::vector<float>& x = features();
  std::vector<float> out(static_cast<size_t>(kRows) * outputs);
  for (auto _ : state) {
    head.predict_into(x.data(), kRows, out.data(), kernel);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * int64_t{kRows} * kD * 4);
}
BENCHMARK(BM_Predict)
    ->ArgNames({"outputs", "kernel"})
    ->ArgsProduct({{1, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_ReadFeatures(benchmark::State& state) {
  const std::vector<float>& x = features();
  const size_t words = x.size() / 2;
  for (auto _ : state) {
    uint64_t acc = 0;
    const char* p = reinterpret_cast<const char*>(x.data());
    for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);  // plain wide loads, vectorised
      acc ^= w;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * int64_t{kRows} * kD * 4);
}
BENCHMARK(BM_ReadFeatures)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
