// The kernel registry: one table per instruction set and the active table.
// The active level itself is the shared one (common/isa.h), which the graph
// sampler's ChaCha kernels follow too.
#include "rt/registry.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/cpu_features.h"
#include "common/isa.h"
#include "rt/rowops.h"

namespace rt::math {
namespace {

// This is the base that the other two tables are copied from, directly or in turn, so a slot set
// here is their fallback. mr and nr must describe the tile that pack_block and gemm_tile handle,
// here 1 by 8; change the four together.
KernelTable scalar_table() {
  KernelTable t;
  t.isa = Isa::scalar;
  t.mr = 1;
  t.nr = 8;
  t.pack_block = detail::pack_a_1__scalar;
  t.gemm_tile = detail::gemm_tile_1x8__scalar;
  t.dequant_f16 = detail::dequant_f16_row__scalar;
  t.dequant_i8 = detail::dequant_i8_row__scalar;
  t.dequant_q4 = detail::dequant_q4_row__scalar;
  t.attn.scores = rt::detail::attn_scores_1x1__scalar;
  t.attn.softmax = rt::detail::softmax_rows__scalar;
  t.attn.attend = rt::detail::attend_1x64__scalar;
  t.attn.silu_mul = rt::detail::silu_mul;
  t.attn.gate = rt::detail::gate;
  t.attn.transpose_keys = rt::detail::transpose_keys_1x1__scalar;
  t.attn.rms_norm = rt::detail::rms_norm_rows;
  t.attn.rms_norm_heads = rt::detail::rms_norm_heads_8x64__scalar;
  t.head_dot = head_dot_4x8__scalar;
  return t;
}

// AVX2 + FMA: the key copy and the normalisations keep the scalar kernels.
KernelTable avx2_table() {
  // Copying first means that a slot not assigned below still holds a callable portable kernel
  // instead of an empty one.
  KernelTable t = scalar_table();
  t.isa = Isa::avx2;
  t.mr = 16;
  t.nr = 6;
  t.pack_block = detail::pack_a_16__avx2;
  t.gemm_tile = detail::gemm_tile_16x6__avx2;
  t.dequant_f16 = detail::dequant_f16_row__avx2;
  t.dequant_i8 = detail::dequant_i8_row__avx2;
  t.dequant_q4 = detail::dequant_q4_row__avx2;
  t.few_rows = detail::few_rows_4x16__avx2;
  // These two limits belong to the few_rows kernel chosen above, 4 rows by 16, and have to change
  // with it.
  t.few_rows_max_m = 4;
  t.few_rows_width = 16;
  t.attn.scores = rt::detail::attn_scores_4x16__avx2;
  t.attn.softmax = rt::detail::softmax_rows__avx2;
  t.attn.attend = rt::detail::attend_2x32__avx2;
  t.attn.silu_mul = rt::detail::silu_mul_8__avx2;
  t.attn.gate = rt::detail::gate_8__avx2;
  t.head_dot = head_dot_4x8__avx2;
  return t;
}

KernelTable avx512_table() {
  // Every slot the AVX2 table replaced is replaced again here, along with the three it left
  // scalar, so no kernel from the lower tables remains. A slot newly added to those tables is
  // inherited until it is set here.
  KernelTable t = avx2_table();
  t.isa = Isa::avx512;
  t.mr = 32;
  t.nr = 12;
  t.pack_block = detail::pack_a_32__avx512;
  t.gemm_tile = detail::gemm_tile_32x12__avx512;
  t.dequant_f16 = detail::dequant_f16_row__avx512;
  t.dequant_i8 = detail::dequant_i8_row__avx512;
  t.dequant_q4 = detail::dequant_q4_row__avx512;
  t.few_rows = detail::few_rows_4x64__avx512;
  t.few_rows_max_m = 4;
  t.few_rows_width = 64;
  t.attn.scores = rt::detail::attn_scores_4x32__avx512;
  t.attn.softmax = rt::detail::softmax_rows__avx512;
  t.attn.attend = rt::detail::attend_4x64__avx512;
  t.attn.silu_mul = rt::detail::silu_mul_16__avx512;
  t.attn.gate = rt::detail::gate_16__avx512;
  t.attn.transpose_keys = rt::detail::transpose_keys_16x16__avx512;
  t.attn.rms_norm = rt::detail::rms_norm_rows_16__avx512;
  t.attn.rms_norm_heads = rt::detail::rms_norm_heads_16x64__avx512;
  t.head_dot = head_dot_4x8__avx512;
  return t;
}

// Filled once, on first use (thread-safe static initialisation).
struct Registry {
  // The order matters: lookups index this array with the numeric Isa value. All three tables are
  // built on any CPU, which is fine because filling one only stores kernel addresses and runs none
  // of them.
  Registry() : tables{scalar_table(), avx2_table(), avx512_table()} {}
  KernelTable tables[3];
};

Registry& registry() {
  static Registry r;
  return r;
}

// The active level is the shared one, so the two enums must agree.
constexpr vaduz::cpu::Level level_of(Isa isa) { return static_cast<vaduz::cpu::Level>(isa); }
constexpr Isa isa_of(vaduz::cpu::Level level) { return static_cast<Isa>(level); }
// The casts above carry the number across unchanged, so reordering either enum stops the build
// here instead of silently selecting another level's kernels.
static_assert(level_of(Isa::scalar) == vaduz::cpu::Level::scalar);
static_assert(level_of(Isa::avx2) == vaduz::cpu::Level::avx2);
static_assert(level_of(Isa::avx512) == vaduz::cpu::Level::avx512);

}  // namespace

// Works from the feature bits passed in, so it can answer for a feature set other than the one
// cpu_features() reports.
Isa isa_for_features(uint32_t features) { return isa_of(vaduz::cpu::select_level(features)); }

uint32_t cpu_features() { return vaduz::cpu::features(); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return "scalar";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  // Reached only when the value matches no enumerator, for instance after a cast from an integer.
  return "?";
}

bool isa_supported(Isa isa) { return vaduz::cpu::level_supported(level_of(isa)); }

Isa active_isa() { return isa_of(vaduz::cpu::active_level()); }

// Throws when the shared level refuses the request. active_table() looks the level up on each
// call, so later calls see the change, while a table reference obtained earlier still points at
// the old level's kernels.
void use_isa(Isa isa) {
  if (!vaduz::cpu::use_level(level_of(isa)))
    throw std::runtime_error(std::string("instruction set not supported by this CPU: ") +
                             isa_name(isa));
}

const KernelTable& kernel_table(Isa isa) {
  const int i = static_cast<int>(isa);
  // An out-of-range value such as -1 or 3 falls back to index 0, the scalar table.
  return registry().tables[i >= 0 && i < 3 ? i : 0];
}

// There is no range check here, unlike in kernel_table(): the active level must be one of the
// three that have a table.
const KernelTable& active_table() { return registry().tables[static_cast<int>(active_isa())]; }

namespace detail {

// Half of the L2 cache, held between 64 KiB and 384 KiB and computed once. A 512 KiB cache gives
// 256 KiB, a 2 MiB cache is capped at 384 KiB, and a 96 KiB cache is raised to 64 KiB.
size_t l2_budget() {
  static const size_t budget = [] {
    constexpr size_t kCap = 384 * 1024, kFloor = 64 * 1024;
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // This test has to precede the cast: sysconf can return -1, which as a size_t would be
    // enormous and end up at the cap.
    if (l2 <= 0) return kCap / 2;  // unknown: assume a 384 KiB-class L2
    const size_t half = static_cast<size_t>(l2) / 2;
    return half > kCap ? kCap : half < kFloor ? kFloor : half;
  }();
  return budget;
}

}  // namespace detail
}  // namespace rt::math
