// Fine-tune head files: arbitrary bytes must load or fail cleanly; a head
// that loads predicts, and survives a save and reload unchanged.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process; later runs truncate and reuse the same files.
  static const std::string path = vaduz_fuzz::scratch_path("head");
  static const std::string copy = vaduz_fuzz::scratch_path("head_copy");
  {
    // The inner scope closes the stream, so the bytes are flushed before the loader opens the
    // path.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  char err[256];
  void* head = rt_finetune_head_load(path.c_str(), err, sizeof err);
  // Rejection is a normal result and leaves no handle to free.
  if (!head) return 0;
  const int32_t outs = rt_finetune_head_outputs(head);
  VADUZ_FUZZ_CHECK(outs >= 1);
  VADUZ_FUZZ_CHECK(rt_finetune_head_task(head) >= 0 && rt_finetune_head_task(head) <= 3);
  const int32_t rows = 3;
  // Each row has 512 inputs. The fill cycles through -3 to 3: i = 6 gives 3 and i = 7 gives -3
  // again.
  std::vector<float> x(rows * 512);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
  std::vector<float> y(size_t(rows) * outs), y2(size_t(rows) * outs);
  VADUZ_FUZZ_CHECK(rt_finetune_head_predict(head, rows, x.data(), y.data(), err, sizeof err) == 0);
  // A failed save is tolerated, but a copy that was written must load, with the same output count
  // and the same predictions.
  if (rt_finetune_head_save(head, copy.c_str(), err, sizeof err) == 0) {
    void* again = rt_finetune_head_load(copy.c_str(), err, sizeof err);
    VADUZ_FUZZ_CHECK(again != nullptr);
    VADUZ_FUZZ_CHECK(rt_finetune_head_outputs(again) == outs);
    VADUZ_FUZZ_CHECK(rt_finetune_head_predict(again, rows, x.data(), y2.data(), err, sizeof err) == 0);
    // Bit-identical, NaN included.
    VADUZ_FUZZ_CHECK(std::memcmp(y.data(), y2.data(), y.size() * sizeof(float)) == 0);
    rt_finetune_head_free(again);
  }
  rt_finetune_head_free(head);
  return 0;
}
