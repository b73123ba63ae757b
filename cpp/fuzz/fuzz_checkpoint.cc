// Checkpoint files: the reader and the model loader on arbitrary bytes.
// Seeds are small well-formed files of every tensor kind, so mutations hit
// the header syntax, the offsets and the companion rules.
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "fuzz_input.h"
#include "rt/tensor.h"
#include "vaduz_u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = vaduz_fuzz::scratch_path("checkpoint");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  size_t bytes = 0;
  try {
    rt::TensorMap m = rt::load_safetensors(path);
    for (const auto& [name, t] : m) {
      // Whatever loads must be self-consistent: the kernels trust these sizes.
      const int64_t n = t.numel();
      if (t.dtype == rt::DType::F32) VADUZ_FUZZ_CHECK(static_cast<int64_t>(t.f32.size()) == n);
      if (t.dtype == rt::DType::F16) VADUZ_FUZZ_CHECK(static_cast<int64_t>(t.raw.size()) == 2 * n);
      if (t.dtype == rt::DType::I8) VADUZ_FUZZ_CHECK(static_cast<int64_t>(t.raw.size()) == n);
      if (t.dtype == rt::DType::Q4) {
        VADUZ_FUZZ_CHECK(t.shape.size() == 2 && t.shape[1] % 32 == 0);
        VADUZ_FUZZ_CHECK(static_cast<int64_t>(t.raw.size()) == n / 2);
        VADUZ_FUZZ_CHECK(static_cast<int64_t>(t.scale.size()) == t.shape[0] * (t.shape[1] / 32) * 4);
      }
      bytes += t.raw.size() + 4 * t.f32.size();
    }
    // Nothing is allocated beyond what the file holds (BF16 doubles).
    VADUZ_FUZZ_CHECK(bytes <= 2 * size);
  } catch (const std::runtime_error&) {
  }
  char err[256];
  void* model = rt_model_load(path.c_str(), err, sizeof err);
  rt_model_free(model);
  return 0;
}
