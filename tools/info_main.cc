// vaduz-info: loads a checkpoint through the C interface of vaduz_u.so and
// prints its parameter count and load time.
#include <chrono>
#include <cstdio>

#include "vaduz_u.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CHECKPOINT.safetensors\n", argv[0]);
    return 2;
  }
  char err[512];
  auto t0 = std::chrono::steady_clock::now();
  void* model = rt_model_load(argv[1], err, sizeof err);
  auto t1 = std::chrono::steady_clock::now();
  if (!model) {
    std::fprintf(stderr, "error: %s\n", err);
    return 1;
  }
  std::printf("loaded %s\nparameters: %lld\nload time: %.1f ms\n", argv[1],
              static_cast<long long>(rt_model_num_params(model)),
              std::chrono::duration<double, std::milli>(t1 - t0).count());
  rt_model_free(model);
  return 0;
}
