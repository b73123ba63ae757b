// Exported C functions of the model runtime.
#include <stdexcept>

#include "common/errbuf.h"
#include "rt/model.h"
#include "vaduz_u.h"

using vaduz::Fill;
using vaduz::guarded;

extern "C" {

// Ownership passes to the caller: release() detaches the loaded model from its smart pointer, so
// the handle must later go to rt_model_free, exactly once.
void* rt_model_load(const char* path, char* err, size_t err_len) {
  return guarded<void*>(err, err_len, nullptr, Fill::kZero, [&]() -> void* {
    std::string p(path);  // a null path throws "basic_string: construction from null ..."
    return rt::Model::load(p).release();
  });
}

// A null handle is a no-op, since deleting a null pointer does nothing.
void rt_model_free(void* model) { delete static_cast<rt::Model*>(model); }

// Sums numel() over the model's tensors; with no error buffer to report through, a null handle
// simply counts as 0.
int64_t rt_model_num_params(void* model) {
  if (model == nullptr) return 0;
  int64_t n = 0;
  for (const auto& [name, t] : static_cast<rt::Model*>(model)->tensors) n += t.numel();
  return n;
}

// Both pointers are checked inside the guarded body, before the handle is dereferenced; 0 is
// returned only after save() comes back without throwing.
int rt_model_save(void* model, const char* path, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    if (model == nullptr || path == nullptr) {
      throw std::runtime_error("model and checkpoint path are required");
    }
    static_cast<const rt::Model*>(model)->save(path);
    return 0;
  });
}

int rt_model_set_precision(void* model, const char* mode, char* err, size_t err_len) {
  return guarded<int>(err, err_len, 1, Fill::kZero, [&] {
    if (model == nullptr || mode == nullptr) throw std::runtime_error("model and precision are required");
    static_cast<rt::Model*>(model)->set_precision(mode);
    return 0;
  });
}

int rt_device_available(int device) { return rt::device_available(device) ? 1 : 0; }

}  // extern "C"
