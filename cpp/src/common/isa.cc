// The active kernel level, shared by every subsystem.
#include "common/isa.h"

#include <atomic>

namespace vaduz::cpu {
namespace {

// -1 until the first reader fills in the widest supported level.  A plain
// constant-initialised atomic: no constructor runs at load time, and a
// reader racing with use_level sees one of the two whole values.
constinit std::atomic<int> g_active{-1};

}  // namespace

uint32_t features() {
  static const uint32_t f = detect();
  return f;
}

bool level_supported(Level level) {
  return level >= Level::scalar && level <= select_level(features());
}

Level active_level() {
  int v = g_active.load(std::memory_order_relaxed);
  if (v < 0) {
    const int widest = static_cast<int>(select_level(features()));
    // Only the first reader stores; a use_level that got there first wins.
    if (g_active.compare_exchange_strong(v, widest, std::memory_order_relaxed)) v = widest;
  }
  return static_cast<Level>(v);
}

bool use_level(Level level) {
  if (!level_supported(level)) return false;
  g_active.store(static_cast<int>(level), std::memory_order_relaxed);
  return true;
}

}  // namespace vaduz::cpu
