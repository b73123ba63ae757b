#include "rt/model.h"

#include <stdexcept>

namespace rt {

const char* device_name(int device) {
  switch (device) {
    case 0: return "cpu";
    case 1: return "mps";
    case 2: return "cuda";
    default: return "?";
  }
}

bool device_available(int device) { return device == static_cast<int>(Device::cpu); }

std::unique_ptr<Model> Model::load(const std::string& path) {
  auto m = std::make_unique<Model>();
  m->tensors = load_safetensors(path);
  return m;
}

}  // namespace rt
