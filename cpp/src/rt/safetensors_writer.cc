// The safetensors encoder shared by every file writer.
#include "rt/safetensors_writer.h"

#include "rt/atomic_file.h"

namespace rt {

// Offsets are running sums in span order, so the data must follow in that same order with no gaps,
// as both callers below write it. Names, dtypes and metadata are copied verbatim and must already
// be valid inside JSON.
std::string safetensors_header(std::span<const TensorBytes> tensors,
                               std::string_view metadata_json) {
  std::string header = "{";
  if (!metadata_json.empty()) {
    header += "\"__metadata__\":";
    header += metadata_json;
  }
  uint64_t offset = 0;
  for (const TensorBytes& t : tensors) {
    // A size above 1 means that metadata or an earlier tensor follows the opening brace, so the
    // first item gets no comma.
    if (header.size() > 1) header += ',';
    header += '"';
    header += t.name;
    header += "\":{\"dtype\":\"";
    header += t.dtype;
    header += "\",\"shape\":[";
    for (size_t d = 0; d < t.shape.size(); ++d) {
      if (d != 0) header += ',';
      header += std::to_string(t.shape[d]);
    }
    const uint64_t end = offset + t.size;
    header += "],\"data_offsets\":[";
    header += std::to_string(offset);
    header += ',';
    header += std::to_string(end);
    header += "]}";
    offset = end;
  }
  header += '}';
  // Rounds up to a multiple of 8, for example 61 to 64, so that the tensor data starts 8-byte
  // aligned after the 8-byte prefix. Trailing spaces are legal JSON whitespace and count in the
  // stored length.
  header.resize((header.size() + 7) / 8 * 8, ' ');

  std::string out(8, '\0');
  // Lowest byte first: a length of 328 (0x148) is stored as 0x48, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(header.size() >> (8 * i));
  out += header;
  return out;
}

std::string safetensors_bytes(std::span<const TensorBytes> tensors,
                              std::string_view metadata_json) {
  std::string out = safetensors_header(tensors, metadata_json);
  size_t total = out.size();
  for (const TensorBytes& t : tensors) total += t.size;
  out.reserve(total);
  for (const TensorBytes& t : tensors) out.append(static_cast<const char*>(t.data), t.size);
  return out;
}

void write_safetensors(const std::string& path, std::span<const TensorBytes> tensors,
                       std::string_view metadata_json) {
  const std::string header = safetensors_header(tensors, metadata_json);
  AtomicFile out(path);
  out.write(header.data(), header.size());
  for (const TensorBytes& t : tensors) out.write(t.data, t.size);
  // Comes last, so an exception from any write above leaves the file uncommitted.
  out.commit();
}

}  // namespace rt
