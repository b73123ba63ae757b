// The kernel registry: the runtime's kernel tables, one per instruction set.
//
// One table per instruction set holds every kernel the runtime and the
// fine-tune heads call: gemm micro-kernels and packing, dequantizers,
// few-row quantized products, attention, activations, row and head
// normalisation, head dot products.  The tables are filled once, on first
// use; which one is active is the one shared kernel level (common/isa.h),
// set from what the CPU and OS report (common/cpu_features.h): a level is
// offered only when every feature its files are compiled for is present.
// rt::math::use_isa switches every table user at once, and the graph
// sampler's ChaCha block kernels (graph/rng.cc) with them: the graph library
// does not link the runtime, so it keeps its own three-entry table but picks
// the entry from the same shared level.
//
// Adding a kernel: write it as a micro-kernel op_shape__isa in the
// *__isa.cc file (declared in rt/microkernels.h), give KernelTable a slot,
// and fill the slot in registry.cc; the scalar table fills every slot, and a
// vector table inherits the scalar entry for any slot it leaves alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/attention.h"
#include "rt/math.h"
#include "rt/microkernels.h"

namespace rt::math {

struct KernelTable {
  Isa isa = Isa::scalar;

  // gemm_nt: A packed in blocks of mr rows; register tiles of mr x nr.
  int mr = 1;
  int nr = 8;
  detail::PackBlockFn pack_block = nullptr;
  detail::GemmTileFn gemm_tile = nullptr;

  // Dequantizers, one weight row per call.
  detail::DequantF16Fn dequant_f16 = nullptr;
  detail::DequantI8Fn dequant_i8 = nullptr;
  detail::DequantQ4Fn dequant_q4 = nullptr;

  // Optional few-row products straight from quantized bytes (null: none).
  detail::FewRowsFn few_rows = nullptr;
  int few_rows_max_m = 0;  // largest M the kernel takes
  int few_rows_width = 0;  // weight rows per call

  // Attention core, activations, row and head normalisation.
  rt::detail::AttnKernels attn{};

  // Fine-tune head dot products.
  HeadDotFn head_dot = nullptr;
};

// The table of `isa`.  Only call it for a set isa_supported() reports (the
// table of an unsupported set exists, but its kernels would fault).
const KernelTable& kernel_table(Isa isa);
// The table of active_isa(): what every product, attention and head uses.
const KernelTable& active_table();

// The features this CPU and OS report (vaduz::cpu bits).
uint32_t cpu_features();
// The widest set whose every feature is in `features`: what the registry
// picks on a CPU that reports them.
Isa isa_for_features(uint32_t features);

namespace detail {

// Bytes of packed activation rows the gemm loops keep in L2 at once: half of
// the L2 the OS reports, capped at 384 KiB (read once).
size_t l2_budget();

}  // namespace detail
}  // namespace rt::math
