// Writing a model back to a safetensors checkpoint, and the atomic file
// replacement that every checkpoint writer uses.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errbuf.h"
#include "rt/atomic_file.h"
#include "rt/model.h"
#include "vaduz_u.h"

namespace rt {

namespace {

// Temporary names must not collide between threads or processes saving into
// the same directory; creation is exclusive, so a collision only costs a retry.
std::string temp_name(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + ".vaduz-save-" + std::to_string(static_cast<long>(getpid())) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
  for (int attempt = 0; attempt < 64 && f_ == nullptr; ++attempt) {
    tmp_ = temp_name(path);
    errno = 0;
    f_ = std::fopen(tmp_.c_str(), "wbx");  // "x": exclusive create, never reuse a file
    if (f_ == nullptr && errno != EEXIST) break;
  }
  if (f_ == nullptr) {
    tmp_.clear();
    throw std::runtime_error("cannot create " + path_);
  }
}

AtomicFile::~AtomicFile() {
  if (f_ != nullptr) std::fclose(f_);
  if (!committed_ && !tmp_.empty()) std::remove(tmp_.c_str());
}

void AtomicFile::fail(const char* what) {
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
  std::remove(tmp_.c_str());
  tmp_.clear();
  throw std::runtime_error(what + path_);
}

void AtomicFile::write(const void* data, size_t n) {
  if (f_ == nullptr) throw std::runtime_error("failed writing " + path_);
  if (n != 0 && std::fwrite(data, 1, n, f_) != n) fail("failed writing ");
}

void AtomicFile::commit() {
  if (f_ == nullptr) throw std::runtime_error("failed writing " + path_);
  // The data must be on disk before the rename makes it visible under the
  // target name; otherwise a crash could still leave a truncated file there.
  if (std::fflush(f_) != 0 || fsync(fileno(f_)) != 0) fail("failed writing ");
  int closed = std::fclose(f_);
  f_ = nullptr;
  if (closed != 0) fail("failed writing ");
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) fail("cannot create ");
  committed_ = true;
}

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

  // "NAME":{"dtype":"F32","shape":[DIMS],"data_offsets":[BEGIN,END]}
  std::string header = "{";
  uint64_t offset = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const Tensor& t = tensors.at(*names[i]);
    if (i != 0) header += ',';
    header += '"' + *names[i] + "\":{\"dtype\":\"F32\",\"shape\":[";
    for (size_t d = 0; d < t.shape.size(); ++d) {
      if (d != 0) header += ',';
      header += std::to_string(t.shape[d]);
    }
    uint64_t end = offset + 4 * static_cast<uint64_t>(t.f32.size());
    header += "],\"data_offsets\":[" + std::to_string(offset) + ',' + std::to_string(end) + "]}";
    offset = end;
  }
  header += '}';
  header.resize((header.size() + 7) / 8 * 8, ' ');

  AtomicFile out(path);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(header.size() >> (8 * i));
  out.write(len, sizeof len);
  out.write(header.data(), header.size());
  for (const std::string* name : names) {
    const std::vector<float>& v = tensors.at(*name).f32;
    out.write(v.data(), v.size() * sizeof(float));
  }
  out.commit();
}

}  // namespace rt

extern "C" int rt_model_save(void* model, const char* path, char* err, size_t err_len) {
  return vaduz::guarded<int>(err, err_len, 1, vaduz::Fill::kZero, [&] {
    if (model == nullptr || path == nullptr) {
      throw std::runtime_error("model and checkpoint path are required");
    }
    static_cast<const rt::Model*>(model)->save(path);
    return 0;
  });
}
