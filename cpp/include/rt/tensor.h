// In-memory tensors and the safetensors checkpoint reader.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rt {

// In-memory element kind.  The numeric values are stable: they index tables.
enum class DType : uint8_t {
  F32 = 0,  // f32 holds the values (file "F32" or "BF16")
  F16 = 1,  // raw holds IEEE half values
  I8 = 2,   // raw holds int8 values, scale one f32 per row (".q_scale")
  Q4 = 3,   // raw holds packed nibbles (low first), scale per row and group of
            // 32 columns a (scale, offset) pair of halves (".q4_scale")
};

struct Tensor {
  std::vector<int64_t> shape;  // for Q4 the logical (doubled) column count
  std::vector<float> f32;      // F32 only
  DType dtype = DType::F32;
  std::vector<uint8_t> raw;    // F16, I8, Q4
  std::vector<uint8_t> scale;  // I8, Q4: companion bytes
  bool bf16 = false;           // F32 read from a BF16 file

  // Product of the dimensions (1 for a scalar).
  int64_t numel() const {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
  }
};

using TensorMap = std::unordered_map<std::string, Tensor>;

// Reads every tensor of a safetensors file.  Companion scale tensors are
// folded into their data tensor.  Throws std::runtime_error on any failure;
// a malformed or hostile file is always an error, never a crash.
TensorMap load_safetensors(const std::string& path);

}  // namespace rt
