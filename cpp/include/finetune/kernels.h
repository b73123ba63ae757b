// Dot-product kernels behind FineTuneHead::predict.
//
// A kernel computes, for a block of four feature rows and up to eight head
// outputs, the 32 dot products of length 512.  Each dot product is summed in a
// fixed order that does not depend on the block it falls in or on how many
// outputs are valid, so a row's result is the same whatever rows surround it.
// Different instruction sets sum in different orders and may differ in the
// last bits.
#pragma once

#include "common/export.h"

namespace rt::math {

inline constexpr int kHeadRows = 4;  // feature rows per block
inline constexpr int kHeadOuts = 8;  // outputs per block

// x: four rows of 512 floats (a short block repeats a valid row);
// w: n_out weight rows of 512 floats, 1 <= n_out <= 8;
// out[r][k] = sum_j x[r][j] * w[k][j] for k < n_out; other entries untouched.
using HeadDotFn = void (*)(const float* const* x, const float* const* w, int n_out,
                           float (*out)[kHeadOuts]);

struct HeadKernel {
  const char* name;  // "scalar", "avx2", "avx512"
  HeadDotFn fn;
};

void head_dot_4x8__scalar(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]);
void head_dot_4x8__avx2(const float* const* x, const float* const* w, int n_out,
                        float (*out)[kHeadOuts]);
void head_dot_4x8__avx512(const float* const* x, const float* const* w, int n_out,
                          float (*out)[kHeadOuts]);

// Every kernel this CPU can run, scalar first.
VADUZ_API int head_kernels(HeadKernel* out, int cap);
// The fastest of them, chosen once per process.
VADUZ_API const HeadKernel& best_head_kernel();

}  // namespace rt::math
