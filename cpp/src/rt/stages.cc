/*
 * Keeps process-wide running time totals per stage, plus an on/off flag. Adding time does not
 * consult the flag, so callers check it themselves. Relaxed atomics suffice because no other data
 * is published through these values.
 */
#include "rt/stages.h"

namespace rt::detail {
namespace {

struct Totals {
  std::atomic<bool> on{false};
  std::atomic<int64_t> ns[kStages] = {};
};

Totals& totals() {
  static Totals t;
  return t;
}

}  // namespace

const char* stage_name(Stage s) {
  static constexpr const char* kNames[kStages] = {"prepare", "norm",   "qkvg",    "attend", "out_proj",
                                                  "ffn_in",  "ffn_act", "ffn_out", "decode"};
  const int i = static_cast<int>(s);
  return i >= 0 && i < kStages ? kNames[i] : "?";
}

void stage_timing(bool on) { totals().on.store(on, std::memory_order_relaxed); }

bool stage_timing_on() { return totals().on.load(std::memory_order_relaxed); }

void take_stage_times(int64_t (&ns)[kStages]) {
  // Reading and zeroing is one atomic step per stage, so a concurrent addition lands in this
  // result or the next and is not lost.
  for (int i = 0; i < kStages; ++i) ns[i] = totals().ns[i].exchange(0, std::memory_order_relaxed);
}

void add_stage_time(Stage s, int64_t ns) {
  const int i = static_cast<int>(s);
  if (i >= 0 && i < kStages) totals().ns[i].fetch_add(ns, std::memory_order_relaxed);
}

}  // namespace rt::detail
