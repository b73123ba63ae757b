// The head kernels on offer, as the kernel registry lists them.
#include "finetune/kernels.h"

#include "rt/registry.h"

namespace rt::math {

namespace {

constexpr Isa kIsas[] = {Isa::scalar, Isa::avx2, Isa::avx512};

// The enum value is the index, so the table must follow Isa's numeric order; the assertion
// compares lengths only.
const HeadKernel& kernel_of(Isa isa) {
  static const HeadKernel all[] = {
      {"scalar", kernel_table(Isa::scalar).head_dot},
      {"avx2", kernel_table(Isa::avx2).head_dot},
      {"avx512", kernel_table(Isa::avx512).head_dot},
  };
  static_assert(sizeof(all) / sizeof(all[0]) == sizeof(kIsas) / sizeof(kIsas[0]));
  return all[static_cast<int>(isa)];
}

}  // namespace

int head_kernels(HeadKernel* out, int cap) {
  int n = 0;
  for (Isa isa : kIsas) {
    if (!isa_supported(isa)) continue;
    // Counting goes on past cap: with three supported levels and cap 1, one entry is written and 3
    // is returned.
    if (n < cap) out[n] = kernel_of(isa);
    ++n;
  }
  return n;
}

const HeadKernel& best_head_kernel() { return kernel_of(active_isa()); }

}  // namespace rt::math
