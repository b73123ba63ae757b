// The kernel registry: which instruction set a reported feature set gets,
// and that use_isa routes every kernel family through one table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/cpu_features.h"
#include "common/isa.h"
#include "rt/attention.h"
#include "rt/math.h"
#include "rt/registry.h"

namespace {

namespace cpu = vaduz::cpu;
using rt::math::Isa;

constexpr uint32_t kSseUpTo42 = cpu::kSse3 | cpu::kSsse3 | cpu::kSse41 | cpu::kSse42;
// A typical AVX2 desktop part with an OS that saves the ymm state.
constexpr uint32_t kAvx2Cpu = kSseUpTo42 | cpu::kPopcnt | cpu::kAvx | cpu::kAvx2 | cpu::kFma |
                              cpu::kF16c | cpu::kBmi1 | cpu::kBmi2 | cpu::kOsYmm;
constexpr uint32_t kAvx512Cpu = kAvx2Cpu | cpu::kAvx512f | cpu::kAvx512bw | cpu::kAvx512dq |
                                cpu::kAvx512vl | cpu::kAvx512cd | cpu::kOsZmm;

TEST(KernelRegistry, PicksTheWidestSetWhoseEveryFeatureIsReported) {
  struct Case {
    const char* what;
    uint32_t features;
    Isa want;
  };
  const Case kCases[] = {
      {"nothing reported", 0, Isa::scalar},
      {"SSE only", kSseUpTo42 | cpu::kPopcnt, Isa::scalar},
      {"AVX2 desktop", kAvx2Cpu, Isa::avx2},
      {"AVX-512 server", kAvx512Cpu, Isa::avx512},
      {"AVX-512 with every extension", ~0u, Isa::avx512},
      // The fault this guards against: AVX-512F alone (as on some early
      // parts and in some virtual machines) must not run code built with
      // BW/DQ/VL.
      {"AVX-512F without BW/DQ/VL", kAvx2Cpu | cpu::kAvx512f | cpu::kOsZmm, Isa::avx2},
      {"AVX-512 without BW", kAvx512Cpu & ~cpu::kAvx512bw, Isa::avx2},
      {"AVX-512 without DQ", kAvx512Cpu & ~cpu::kAvx512dq, Isa::avx2},
      {"AVX-512 without VL", kAvx512Cpu & ~cpu::kAvx512vl, Isa::avx2},
      {"AVX-512 state not saved by the OS", kAvx512Cpu & ~cpu::kOsZmm, Isa::avx2},
      {"AVX-512 without F16C", kAvx512Cpu & ~cpu::kF16c, Isa::scalar},
      {"AVX2 without FMA", kAvx2Cpu & ~cpu::kFma, Isa::scalar},
      {"AVX2 without F16C", kAvx2Cpu & ~cpu::kF16c, Isa::scalar},
      {"AVX2 without POPCNT", kAvx2Cpu & ~cpu::kPopcnt, Isa::scalar},
      {"AVX2 without SSE4.1", kAvx2Cpu & ~cpu::kSse41, Isa::scalar},
      {"AVX2, ymm state not saved by the OS", kAvx2Cpu & ~cpu::kOsYmm, Isa::scalar},
      {"AVX-512 bits but no AVX2", kAvx512Cpu & ~cpu::kAvx2, Isa::scalar},
      // BMI is not needed by any kernel file.
      {"AVX2 without BMI", kAvx2Cpu & ~(cpu::kBmi1 | cpu::kBmi2), Isa::avx2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rt::math::isa_for_features(c.features), c.want) << c.what;
  }
}

TEST(KernelRegistry, SupportedSetsFollowTheReportedFeatures) {
  const Isa widest = rt::math::isa_for_features(rt::math::cpu_features());
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    EXPECT_EQ(rt::math::isa_supported(isa), isa <= widest) << rt::math::isa_name(isa);
  }
}

TEST(KernelRegistry, EveryTableFillsEverySlot) {
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    const rt::math::KernelTable& t = rt::math::kernel_table(isa);
    SCOPED_TRACE(rt::math::isa_name(isa));
    EXPECT_EQ(t.isa, isa);
    EXPECT_GE(t.mr, 1);
    EXPECT_GE(t.nr, 1);
    EXPECT_NE(t.pack_block, nullptr);
    EXPECT_NE(t.gemm_tile, nullptr);
    EXPECT_NE(t.dequant_f16, nullptr);
    EXPECT_NE(t.dequant_i8, nullptr);
    EXPECT_NE(t.dequant_q4, nullptr);
    EXPECT_EQ(t.few_rows == nullptr, t.few_rows_max_m == 0);
    if (isa != Isa::scalar) {
      // Tiny requests on a vector path multiply straight from weight bytes.
      EXPECT_NE(t.few_rows, nullptr);
      EXPECT_EQ(t.few_rows_max_m, 4);
      EXPECT_GT(t.few_rows_width, 0);
    }
    EXPECT_NE(t.attn.scores, nullptr);
    EXPECT_NE(t.attn.softmax, nullptr);
    EXPECT_NE(t.attn.attend, nullptr);
    EXPECT_NE(t.attn.silu_mul, nullptr);
    EXPECT_NE(t.attn.gate, nullptr);
    EXPECT_NE(t.attn.transpose_keys, nullptr);
    EXPECT_NE(t.attn.rms_norm, nullptr);
    EXPECT_NE(t.attn.rms_norm_heads, nullptr);
    EXPECT_NE(t.head_dot, nullptr);
  }
}

// One switch routes the products, the attention kernels and the head dot
// products (the fine-tune tests check the head itself), and sets the shared
// level the graph sampler's ChaCha kernels follow (the graph tests check
// that they do).
TEST(KernelRegistry, UseIsaSwitchesEveryFamily) {
  const Isa before = rt::math::active_isa();
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    if (!rt::math::isa_supported(isa)) continue;
    SCOPED_TRACE(rt::math::isa_name(isa));
    rt::math::use_isa(isa);
    const rt::math::KernelTable& t = rt::math::kernel_table(isa);
    EXPECT_EQ(&rt::math::active_table(), &t);
    EXPECT_EQ(&rt::detail::attn_kernels(), &t.attn);
    EXPECT_EQ(static_cast<int>(cpu::active_level()), static_cast<int>(isa));
  }
  // And the other way round: the shared switch moves the registry.
  for (cpu::Level level : {cpu::Level::scalar, cpu::Level::avx2, cpu::Level::avx512}) {
    if (!cpu::use_level(level)) continue;
    EXPECT_EQ(static_cast<int>(rt::math::active_isa()), static_cast<int>(level));
    EXPECT_EQ(&rt::math::active_table(), &rt::math::kernel_table(rt::math::active_isa()));
  }
  rt::math::use_isa(before);
}

// A set the CPU cannot run, or no set at all, is refused and leaves the
// active one alone: the tables are indexed by it.
TEST(KernelRegistry, RefusedSwitchesChangeNothing) {
  const Isa before = rt::math::active_isa();
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (rt::math::isa_supported(isa)) continue;
    EXPECT_THROW(rt::math::use_isa(isa), std::runtime_error) << rt::math::isa_name(isa);
    EXPECT_EQ(rt::math::active_isa(), before);
  }
  for (int bad : {-1, 3, 1000}) {
    EXPECT_FALSE(cpu::use_level(static_cast<cpu::Level>(bad))) << bad;
    EXPECT_FALSE(cpu::level_supported(static_cast<cpu::Level>(bad))) << bad;
    EXPECT_THROW(rt::math::use_isa(static_cast<Isa>(bad)), std::runtime_error) << bad;
    EXPECT_EQ(rt::math::active_isa(), before) << bad;
  }
}

// The sets the kernel files are built for, as the build states them.
TEST(KernelRegistry, LevelsNestAndCoverTheirBuildFlags) {
  EXPECT_EQ(cpu::level_features(cpu::Level::avx2) & ~cpu::level_features(cpu::Level::avx512), 0u);
  for (uint32_t f : {cpu::kAvx2, cpu::kFma, cpu::kF16c, cpu::kAvx, cpu::kOsYmm})
    EXPECT_NE(cpu::level_features(cpu::Level::avx2) & f, 0u) << f;
  for (uint32_t f : {cpu::kAvx512f, cpu::kAvx512bw, cpu::kAvx512dq, cpu::kAvx512vl, cpu::kOsZmm})
    EXPECT_NE(cpu::level_features(cpu::Level::avx512) & f, 0u) << f;
  // This file is built for the baseline only.
  EXPECT_EQ(cpu::compiled_features() & ~(kSseUpTo42 | cpu::kPopcnt), 0u);
}

}  // namespace
