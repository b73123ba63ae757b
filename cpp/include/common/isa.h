// The one kernel level every subsystem runs: the runtime's kernel registry
// and the graph sampler's ChaCha kernels both read it, so one switch
// (use_level, or rt::math::use_isa over it) moves every kernel user at once.
//
// It lives below the subsystems (library vaduz_common) because the graph
// library does not link the runtime, and the runtime must not depend on the
// graph library.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/cpu_features.h"

namespace vaduz::cpu {

// What this CPU and OS report (detect()), read once.
uint32_t features();
// Whether this CPU and OS can run every kernel of `level`.
bool level_supported(Level level);
namespace detail {
// The active level as an int, -1 until the first read.  Constant-initialised
// (no constructor runs at load time); read inline because the generator asks
// on every refill.
extern constinit std::atomic<int> active_level_slot;
Level first_active_level();
}  // namespace detail

// The level in use: select_level(features()) until use_level chose another.
// Safe to call from any thread.
inline Level active_level() {
  const int v = detail::active_level_slot.load(std::memory_order_relaxed);
  return v >= 0 ? static_cast<Level>(v) : detail::first_active_level();
}
// Makes every later kernel choice use `level` (tests and benchmarks compare
// the levels; all give the same results).  Returns false, changing nothing,
// when the CPU cannot run it.  Kernels already chosen by running calls keep
// their level.
bool use_level(Level level);

}  // namespace vaduz::cpu
