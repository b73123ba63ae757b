// The loaded model: all checkpoint tensors plus typed views arranged by role.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/tensor.h"

namespace rt {

namespace math {
struct PackedInt8;  // rt/int8.h
}

// Fixed architecture of the runtime (not read from the checkpoint).
inline constexpr int kWidth = 512;  // hidden size per cell
inline constexpr int kBlocks = 12;
inline constexpr int kAttnKinds = 3;
inline constexpr int kHeads = 8;
inline constexpr int kHeadDim = 64;
inline constexpr int kQkvgRows = 4 * kWidth;  // fused q, k, v, g projection
inline constexpr int kFfnHidden = 2048;
inline constexpr int kTextDim = 384;  // text and column-name embeddings
inline constexpr int kSemTypes = 4;

// Order matters: semantic type numbers and attention kind numbers index these.
inline constexpr const char* kSem[kSemTypes] = {"number", "text", "datetime", "boolean"};
inline constexpr const char* kAttnName[kAttnKinds] = {"col", "feat", "nbr"};

enum class Device : int { cpu = 0, mps = 1, cuda = 2 };

const char* device_name(int device);  // "cpu", "mps", "cuda" or "?"
bool device_available(int device);    // true only for cpu

// A dense fp32 layer; points into the model's tensors and owns nothing.
struct Linear {
  const float* weight = nullptr;  // rows x cols, one row per output
  const float* bias = nullptr;    // rows
  int32_t rows = 0;
  int32_t cols = 0;
};

// A possibly quantized matrix view.  Rows are outputs, columns inputs; for Q4
// `cols` is the logical (doubled) column count.
struct Weight {
  DType dtype = DType::F32;
  const float* f32 = nullptr;      // F32 only
  const uint8_t* raw = nullptr;    // F16, I8, Q4
  const uint8_t* scale = nullptr;  // I8, Q4
  int32_t rows = 0;
  int32_t cols = 0;
  std::shared_ptr<void> keep;  // always empty in this runtime
  // Set while the model runs in int8 precision (I8 and Q4 only): the
  // weight's integer values repacked for the integer products.
  std::shared_ptr<const math::PackedInt8> int8;
};

struct Attention {
  std::vector<float> qkvg_f32;  // fused copy, rows q | k | v | g
  std::vector<uint8_t> qkvg_raw;
  std::vector<uint8_t> qkvg_scale;
  Weight qkvg;  // 2048 x 512 view of the fused copy
  Weight wo;
  const float* q_norm = nullptr;      // 64
  const float* k_norm = nullptr;      // 64
  const float* head_scale = nullptr;  // 8, one per head
};

struct Block {
  std::array<Attention, kAttnKinds> attns;
  std::array<const float*, kAttnKinds> norms{};  // 512 each
  const float* norm_ffn = nullptr;               // 512
  Weight w1, w2, w3;
};

struct Model {
  TensorMap tensors;
  std::array<Linear, kSemTypes> enc;
  Linear enc_col_name;
  std::array<const float*, kSemTypes> norm{};
  const float* norm_col_name = nullptr;
  std::array<const float*, kSemTypes> mask_emb{};
  std::array<Block, kBlocks> blocks;
  const float* norm_out = nullptr;
  Linear dec_number;
  Linear dec_text;
  std::array<std::shared_ptr<void>, 3> backend_handles;
  std::shared_ptr<void> optimizer_state;

  Model() = default;
  // Views point into this object: a model is built in place and never copied.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Builds a model from a checkpoint path; throws std::runtime_error.
  static std::unique_ptr<Model> load(const std::string& path);

  // Writes every tensor back as F32 safetensors; see checkpoint writing.
  void save(const std::string& path) const;

  // "exact" (the default: products as in the kernels of rt/math.h) or
  // "int8" (integer products, rt/int8.h; I8 and Q4 weights only).  Throws
  // std::runtime_error for an unknown mode or a model it does not apply
  // to.  Not while a pass runs on the model.
  void set_precision(const std::string& mode);
};

}  // namespace rt
