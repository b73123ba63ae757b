// Per-stage wall time of forward passes, for benchmarks and profiling.
//
// Off by default: then each stage boundary costs one relaxed atomic load and
// reads no clock.  Switched on, the thread that drives a pass adds the wall
// time of each stage (including the pool work it waits for) to a per-process
// total.  Timing never changes what a stage computes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>


namespace rt::detail {

enum class Stage : int {
  prepare = 0,  // ordering, segments and value encoding
  norm,         // row normalisations and the key head normalisation
  qkvg,         // fused q | k | v | g projection
  attend,       // attention core: scores, softmax, values, gate
  out_proj,     // attention output projection, added to the hidden state
  ffn_in,       // feed-forward w1 and w3 products
  ffn_act,      // SiLU(w1 x) * (w3 x)
  ffn_out,      // feed-forward w2 product, added to the hidden state
  decode,       // final normalisation and decoders
};
inline constexpr int kStages = 9;

// "prepare", "norm", ... in Stage order.
const char* stage_name(Stage s);

void stage_timing(bool on);
bool stage_timing_on();
// Nanoseconds summed per stage since the last take; resets them to zero.
void take_stage_times(int64_t (&ns)[kStages]);
void add_stage_time(Stage s, int64_t ns);

// Adds the time from construction to destruction to `s` when timing was on
// at construction.
class StageTimer {
 public:
  explicit StageTimer(Stage s) : stage_(s), on_(stage_timing_on()) {
    if (on_) t0_ = std::chrono::steady_clock::now();
  }
  ~StageTimer() {
    if (!on_) return;
    add_stage_time(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - t0_)
                               .count());
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  bool on_;
  std::chrono::steady_clock::time_point t0_{};
};

}  // namespace rt::detail
