// Dot-product kernels behind FineTuneHead::predict.
//
// A kernel computes, for a block of four feature rows and up to eight head
// outputs, the 32 dot products of length 512 (HeadDotFn, rt/microkernels.h).
// Each dot product is summed in a fixed order that does not depend on the
// block it falls in or on how many outputs are valid, so a row's result is
// the same whatever rows surround it.  Different instruction sets sum in
// different orders and may differ in the last bits.  The kernels live in the
// kernel registry (rt/registry.h) with every other kernel.
#pragma once

#include "rt/microkernels.h"

namespace rt::math {

struct HeadKernel {
  const char* name;  // "scalar", "avx2", "avx512"
  HeadDotFn fn;
};

// Every kernel this CPU can run, scalar first; returns how many there are
// (at most `cap` are written).
int head_kernels(HeadKernel* out, int cap);
// The kernel of the active instruction set (rt::math::active_isa()).
const HeadKernel& best_head_kernel();

}  // namespace rt::math
