// The training operations of a build without a training backend.
#include "finetune/trainer.h"

#include <stdexcept>

namespace rt {

namespace {

// Being noreturn lets the functions below that have a result type end with this call and no return
// statement.
[[noreturn]] void no_full_backend() {
  throw std::runtime_error("full-model Metal fine-tuning backend was not compiled");
}

}  // namespace

HeadFitResult fit_head_metal(FineTuneHead&, const float*, const float*, int32_t, const int32_t*,
                             int32_t, const FineTuneOptions&) {
  throw std::runtime_error("Metal fine-tuning backend was not compiled");
}

FullFineTuneResult fit_model_metal_step(Model&, const Batch&, const FullFineTuneOptions&) {
  no_full_backend();
}

GradientCheckResult check_model_metal_gradients(Model&, const Batch&, float) { no_full_backend(); }

void save_model_metal_optimizer(const Model&, const std::string&) { no_full_backend(); }

void load_model_metal_optimizer(Model&, const std::string&) { no_full_backend(); }

// Unlike its neighbours this does real work and must not throw, because the C wrapper calls it
// outside guarded.
void reset_model_metal_optimizer(Model& model) noexcept { model.optimizer_state.reset(); }

// Has to agree with the functions above: false goes with full-model operations that throw.
bool full_finetune_available() { return false; }

}  // namespace rt
