// Portable head kernel and the choice of kernel for this CPU.
#include "finetune/kernels.h"

#include "rt/model.h"

namespace rt::math {

// The portable kernel doubles as the readable definition: each dot product is
// one running float sum over j in increasing order.
void head_dot_4x8__scalar(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]) {
  for (int r = 0; r < kHeadRows; ++r) {
    for (int k = 0; k < n_out; ++k) {
      float acc = 0.0f;
      for (int j = 0; j < kWidth; ++j) acc += x[r][j] * w[k][j];
      out[r][k] = acc;
    }
  }
}

int head_kernels(HeadKernel* out, int cap) {
  HeadKernel all[3];
  int n = 0;
  all[n++] = {"scalar", head_dot_4x8__scalar};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    all[n++] = {"avx2", head_dot_4x8__avx2};
  }
  if (__builtin_cpu_supports("avx512f")) all[n++] = {"avx512", head_dot_4x8__avx512};
  int m = n < cap ? n : cap;
  for (int i = 0; i < m; ++i) out[i] = all[i];
  return n;
}

const HeadKernel& best_head_kernel() {
  static const HeadKernel best = [] {
    HeadKernel all[3];
    int n = head_kernels(all, 3);
    return all[n - 1];
  }();
  return best;
}

}  // namespace rt::math
