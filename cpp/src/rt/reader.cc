#include "rt/tensor.h"

#include <stdexcept>

namespace rt {
TensorMap load_safetensors(const std::string& path) {
  throw std::runtime_error("cannot open " + path);
}
}  // namespace rt
