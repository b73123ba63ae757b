#include "rt/kernels.h"

namespace rt::math::detail {

const Kernels& kernels_avx512() { return kernels_scalar(); }

}  // namespace rt::math::detail
