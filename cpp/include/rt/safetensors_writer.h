// Writing safetensors files: the one encoder of the header, shared by every
// writer (model checkpoints, fine-tuned heads, generated test checkpoints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

// One tensor to write: its data is `size` little-endian bytes at `data`.
struct TensorBytes {
  std::string_view name;
  std::string_view dtype;  // "F32", "BF16", "F16", "I8", "U8", ...
  std::span<const int64_t> shape;
  const void* data = nullptr;
  size_t size = 0;
};

// The 8-byte little-endian header length followed by the header itself:
//   {["__metadata__":METADATA,]"NAME":{"dtype":"D","shape":[DIMS],"data_offsets":[B,E]},...}
// padded with blanks to a multiple of 8.  Tensors keep the given order, and
// their data follows the header in that order.  Names are written as given.
std::string safetensors_header(std::span<const TensorBytes> tensors,
                               std::string_view metadata_json = {});

// The whole file in memory: header, then every tensor's bytes.
std::string safetensors_bytes(std::span<const TensorBytes> tensors,
                              std::string_view metadata_json = {});

// Replaces `path` with the file, atomically (see AtomicFile): a reader sees
// the old file or the complete new one.  Throws std::runtime_error as
// AtomicFile does.
void write_safetensors(const std::string& path, std::span<const TensorBytes> tensors,
                       std::string_view metadata_json = {});

}  // namespace rt
