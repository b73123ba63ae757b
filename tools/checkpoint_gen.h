// Writes full-architecture checkpoints with deterministic random weights, and
// small hand-made safetensors files, for tests, benchmarks and the demo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaduz_tools {

// Element kind of the block matrices (wq, wk, wv, wg, wo, w1, w2, w3).
// kBF16 stores every tensor of the file as bfloat16.
enum class WeightKind { kF32, kBF16, kF16, kI8, kQ4 };

// "f32", "bf16", "f16", "i8", "q4"; parse returns false on an unknown name.
const char* kind_name(WeightKind k);
bool parse_kind(const std::string& name, WeightKind* out);

struct CheckpointOptions {
  uint64_t seed = 1;
  WeightKind kind = WeightKind::kF32;
  // When not empty, block i uses block_kinds[i % size] instead of `kind`
  // (a file mixing kinds across blocks).  kBF16 is not allowed here.
  std::vector<WeightKind> block_kinds;
};

// One tensor of a safetensors file, already encoded.
struct RawTensor {
  std::string name;
  std::string dtype;           // "F32", "BF16", "F16", "I8", "U8", ...
  std::vector<int64_t> shape;  // as written in the header
  std::string bytes;           // the data, little-endian
};

// The whole file: 8-byte length, header padded with blanks to a multiple of
// 8, then the data of each tensor in the given order.
std::string safetensors_bytes(const std::vector<RawTensor>& tensors,
                              const std::string& metadata_json = "");

// Every tensor a model needs, encoded as `opts` asks.
std::vector<RawTensor> model_tensors(const CheckpointOptions& opts);

// model_tensors + safetensors_bytes written to `path`; throws on I/O errors.
void write_checkpoint(const std::string& path, const CheckpointOptions& opts);

// Changes whenever the generator is rebuilt: lets caches of generated files
// tell a stale file from a current one.
const char* generator_build_id();

// Encoders used above (also handy for tests that build quantized tensors).
uint16_t float_to_half(float f);    // round to nearest even
uint16_t float_to_bf16(float f);    // round to nearest even
std::string f32_bytes(const std::vector<float>& v);
// I8: rows x cols int8 values plus one f32 scale per row.
void quantize_i8(const std::vector<float>& w, int rows, int cols, std::string* data,
                 std::string* scale);
// Q4: rows x cols/2 packed bytes (low nibble first) plus, per row and group of
// 32 columns, a (scale, offset) pair of halves.  cols must be a multiple of 32.
void quantize_q4(const std::vector<float>& w, int rows, int cols, std::string* data,
                 std::string* scale);

}  // namespace vaduz_tools
