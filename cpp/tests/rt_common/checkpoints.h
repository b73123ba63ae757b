// Full-architecture checkpoints for tests, written once per test process.
#pragma once

#include <string>

#include "checkpoint_gen.h"

namespace vaduz_test {

// Path of a checkpoint with the given block weight kind and seed, generated
// on first request into a cache in the build tree shared by all programs.
const std::string& checkpoint_path(vaduz_tools::WeightKind kind, uint64_t seed = 1);

// A checkpoint mixing F32, F16, I8 and Q4 across blocks.
const std::string& mixed_checkpoint_path(uint64_t seed = 1);

}  // namespace vaduz_test
