// Writing a model back to a safetensors checkpoint.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/model.h"
#include "rt/safetensors_writer.h"

namespace rt {

void Model::save(const std::string& path) const {
  // Refuse before creating anything: only F32 values can be written back.
  for (const auto& [name, t] : tensors) {
    if (t.dtype != DType::F32) {
      throw std::runtime_error("cannot save a trainable checkpoint containing quantized tensor " +
                               name);
    }
  }
  std::vector<const std::string*> names;
  names.reserve(tensors.size());
  for (const auto& [name, t] : tensors) {
    // A tensor edited in memory must still agree with its shape, or the file
    // would describe data it does not hold.
    bool ok = true;
    for (int64_t d : t.shape) ok = ok && d >= 0;
    if (!ok || static_cast<uint64_t>(t.numel()) != t.f32.size()) {
      throw std::runtime_error("cannot save tensor " + name + ": shape does not match its values");
    }
    names.push_back(&name);
  }
  // std::string's ordering compares bytes as unsigned char: byte order.
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });

  std::vector<TensorBytes> entries;
  entries.reserve(names.size());
  for (const std::string* name : names) {
    const Tensor& t = tensors.at(*name);
    entries.push_back({*name, "F32", t.shape, t.f32.data(), t.f32.size() * sizeof(float)});
  }
  write_safetensors(path, entries);
}

}  // namespace rt
