// Per-instruction-set kernels of the attention core and the exp-based
// activations (internal to the blocks).
//
// Every variant computes the same bits as the scalar one:
//  - a score is one fused multiply-add chain over the 64 head dimensions in
//    increasing order, starting from 0;
//  - softmax weights are exp_fixed(score - row maximum) (rt/rowops.h); their
//    sum is kept in 16 lanes (lane l adds the keys u = l mod 16 in key order)
//    folded as lanes (l, l+8), then (l, l+4), (l, l+2), (l, l+1);
//  - an attended value is one fused multiply-add chain over the keys in key
//    order, starting from 0, then multiplied by 1 / sum;
//  - gate and SiLU use exp_fixed with plain multiplies and adds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/math.h"

namespace rt::detail {

// Key columns are padded to a multiple of this in the transposed key copy.
inline constexpr int kKeyLanes = 16;

struct AttnKernels {
  // s[v][u] = sum_d q[v][d] * kt[d][u] for v < m, u < ldk, d < 64.  q rows
  // have stride ldq; kt is 64 rows of ldk floats (ldk a multiple of 16), s is
  // m rows of ldk floats.
  void (*scores)(const float* q, size_t ldq, int m, const float* kt, size_t ldk, float* s);
  // Per row v of s (m rows of ldk): subtracts the maximum of its first n
  // entries, replaces them by their exp, zeroes entries n..ldk-1, and stores
  // the lane-folded sum in sums[v].
  void (*softmax)(float* s, size_t ldk, int m, int n, float* sums);
  // out[v][d] = (sum_u s[v][u] * val[u][d]) * (1 / sums[v]) for d < 64, u < n.
  void (*attend)(const float* s, size_t ldk, int m, int n, const float* val, size_t ldv,
                 const float* sums, float* out, size_t ldo);
  // a[i] = (a[i] / (exp(-a[i]) + 1)) * b[i].
  void (*silu_mul)(float* a, const float* b, size_t n);
  // out[i] = 2 * (o[i] / (exp(-g[i]) + 1)).
  void (*gate)(const float* o, const float* g, float* out, size_t n);
  // Copies the keys of a segment, transposed: kt[c][u] = src[u][c] for the
  // 512 key columns c and u < n, with row u of src at proj + rows[u] * ldp;
  // columns n..ldk-1 of kt are zero (ldk a multiple of 16).
  void (*transpose_keys)(const float* proj, size_t ldp, const int32_t* rows, int n, size_t ldk,
                         float* kt);
  // rms_norm_rows (rt/rowops.h), same bits.
  void (*rms_norm)(const float* x, size_t ldx, const float* g, float* y, size_t ldy, int rows,
                   int n);
  // Per-head normalisation of `count` cells: the eight heads of 64 values at
  // src[i] become RMSNorm(head) * g in dst[i] (dst[i] may equal src[i]).
  void (*rms_norm_heads)(const float* const* src, float* const* dst, int count, const float* g);
};

// The tables' attention entries (rt/registry.h), for callers that want
// one path: the scalar definition, a given set (only if the CPU has it), or
// the active set.
const AttnKernels& attn_kernels_scalar();
const AttnKernels& attn_kernels_for(math::Isa isa);
const AttnKernels& attn_kernels();

}  // namespace rt::detail
