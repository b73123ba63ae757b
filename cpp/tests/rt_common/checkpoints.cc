#include "checkpoints.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "testutil.h"

namespace vaduz_test {
namespace {

std::mutex g_mu;

TempDir& dir() {
  static TempDir* d = new TempDir();  // intentionally leaked until exit hook
  static bool registered = [] {
    std::atexit([] { delete d; });
    return true;
  }();
  (void)registered;
  return *d;
}

const std::string& cached(const std::string& key, const vaduz_tools::CheckpointOptions& opts) {
  static auto* paths = new std::map<std::string, std::string>();
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = paths->find(key);
  if (it != paths->end()) return it->second;
  std::string path = dir().file(key + ".safetensors");
  vaduz_tools::write_checkpoint(path, opts);
  return paths->emplace(key, path).first->second;
}

}  // namespace

const std::string& checkpoint_path(vaduz_tools::WeightKind kind, uint64_t seed) {
  vaduz_tools::CheckpointOptions opts;
  opts.kind = kind;
  opts.seed = seed;
  return cached(std::string(vaduz_tools::kind_name(kind)) + "_" + std::to_string(seed), opts);
}

const std::string& mixed_checkpoint_path(uint64_t seed) {
  vaduz_tools::CheckpointOptions opts;
  opts.seed = seed;
  opts.block_kinds = {vaduz_tools::WeightKind::kF32, vaduz_tools::WeightKind::kF16,
                      vaduz_tools::WeightKind::kI8, vaduz_tools::WeightKind::kQ4};
  return cached("mixed_" + std::to_string(seed), opts);
}

}  // namespace vaduz_test
