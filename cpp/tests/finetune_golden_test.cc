// Head predictions pinned to the bits of an earlier, trusted build, per
// instruction set (each set has its own fixed summation order).  Run with
// VADUZ_PRINT_GOLDEN=1 to print the current hashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "finetune/head.h"
#include "finetune/kernels.h"
#include "rt/math.h"

namespace {

uint64_t fnv(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::vector<float> lcg_floats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

struct Golden {
  const char* kernel;
  uint64_t hash;
};

// Eleven outputs (a full block of eight and a short one of three) over nine
// rows (two full blocks of four and a short one).
const Golden kGolden[] = {
    {"scalar", 0xfc1320148301c6aaull},
    {"avx2", 0xd62b7f0e50f2b884ull},
    {"avx512", 0x72e41f5e0127559bull},
};

TEST(FineTuneGolden, EveryKernelGivesThePinnedBits) {
  rt::FineTuneHead head;
  head.task = rt::FineTuneTask::Multiclass;
  head.outputs = 11;
  head.weight = lcg_floats(11 * 512, 5);
  head.bias = lcg_floats(11, 6);
  const std::vector<float> x = lcg_floats(9 * 512, 7);
  rt::math::HeadKernel all[8];
  const int n = rt::math::head_kernels(all, 8);
  for (int i = 0; i < n; ++i) {
    std::vector<float> out(9 * 11);
    head.predict_into(x.data(), 9, out.data(), all[i]);
    const uint64_t h = fnv(out);
    if (std::getenv("VADUZ_PRINT_GOLDEN") != nullptr)
      std::printf("    {\"%s\", 0x%016llxull},\n", all[i].name, static_cast<unsigned long long>(h));
    bool found = false;
    for (const Golden& g : kGolden) {
      if (std::strcmp(g.kernel, all[i].name) != 0) continue;
      found = true;
      EXPECT_EQ(h, g.hash) << all[i].name;
    }
    EXPECT_TRUE(found) << all[i].name;
  }
}

// The head follows the one switch every other kernel follows.
TEST(FineTuneGolden, HeadKernelFollowsUseIsa) {
  const rt::math::Isa before = rt::math::active_isa();
  for (rt::math::Isa isa : {rt::math::Isa::scalar, rt::math::Isa::avx2, rt::math::Isa::avx512}) {
    if (!rt::math::isa_supported(isa)) continue;
    rt::math::use_isa(isa);
    EXPECT_STREQ(rt::math::best_head_kernel().name, rt::math::isa_name(isa));
  }
  rt::math::use_isa(before);
}

}  // namespace
