// The portable head dot-product kernel.
#include "rt/microkernels.h"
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

}  // namespace rt::math
