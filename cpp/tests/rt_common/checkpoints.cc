#include "checkpoints.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

namespace vaduz_test {
namespace {

// Full checkpoints take seconds to generate, and every test program needs
// some, so they are kept in the build tree across programs and runs.  The
// generator's build stamp is part of the file name: a changed generator
// never reuses a stale file.
std::string cache_dir() {
  std::string d = VADUZ_TEST_CACHE_DIR;
  std::filesystem::create_directories(d);
  return d;
}

const std::string& cached(const std::string& key, const vaduz_tools::CheckpointOptions& opts) {
  static std::mutex mu;
  static auto* paths = new std::map<std::string, std::string>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = paths->find(key);
  if (it != paths->end()) return it->second;
  std::string stamp = vaduz_tools::generator_build_id();
  for (char& c : stamp)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string path = cache_dir() + "/" + key + "_" + stamp + ".safetensors";
  if (!std::filesystem::exists(path)) {
    // Written under a private name and renamed, so programs running at the
    // same time never see a half-written file.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    vaduz_tools::write_checkpoint(tmp, opts);
    std::filesystem::rename(tmp, path);
  }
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
