// The active kernel level, shared by every subsystem.
#include "common/isa.h"

#include <atomic>

namespace vaduz::cpu {
namespace detail {

// A reader racing with use_level sees one of the two whole values.
constinit std::atomic<int> active_level_slot{-1};

// The first reader fills in the widest supported level; a use_level that got
// there first wins.
Level first_active_level() {
  int v = -1;
  const int widest = static_cast<int>(select_level(features()));
  if (active_level_slot.compare_exchange_strong(v, widest, std::memory_order_relaxed)) v = widest;
  return static_cast<Level>(v);
}

}  // namespace detail

uint32_t features() {
  static const uint32_t f = detect();
  return f;
}

bool level_supported(Level level) {
  return level >= Level::scalar && level <= select_level(features());
}

bool use_level(Level level) {
  if (!level_supported(level)) return false;
  detail::active_level_slot.store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

}  // namespace vaduz::cpu
