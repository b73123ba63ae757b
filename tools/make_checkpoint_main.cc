// vaduz-make-checkpoint: writes a full-architecture checkpoint with
// deterministic random weights.
//
//   vaduz-make-checkpoint [--kind f32|bf16|f16|i8|q4] [--seed N] OUT.safetensors
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "checkpoint_gen.h"

// Parses the arguments into a CheckpointOptions and one output path, then hands both to
// write_checkpoint. Exit status is 2 for a bad command line, 1 when writing throws.
int main(int argc, char** argv) {
  vaduz_tools::CheckpointOptions opts;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last, with no value after it, fails the i + 1 test and ends in the usage
    // branch.
    if (a == "--kind" && i + 1 < argc) {
      if (!vaduz_tools::parse_kind(argv[++i], &opts.kind)) {
        // The ++i above has already moved on, so argv[i] is the rejected value, not "--kind".
        std::fprintf(stderr, "unknown kind %s (f32, bf16, f16, i8, q4)\n", argv[i]);
        return 2;
      }
    } else if (a == "--seed" && i + 1 < argc) {
      opts.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (!a.empty() && a[0] != '-' && out.empty()) {
      // Taken once: a second path finds out filled and gets the usage message.
      out = a;
    } else {
      std::fprintf(stderr, "usage: %s [--kind f32|bf16|f16|i8|q4] [--seed N] OUT.safetensors\n",
                   argv[0]);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: %s [--kind f32|bf16|f16|i8|q4] [--seed N] OUT.safetensors\n",
                 argv[0]);
    return 2;
  }
  try {
    vaduz_tools::write_checkpoint(out, opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  std::printf("wrote %s (%s weights, seed %llu)\n", out.c_str(), vaduz_tools::kind_name(opts.kind),
              static_cast<unsigned long long>(opts.seed));
  return 0;
}
