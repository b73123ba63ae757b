// Replacing a file atomically: write a temporary file beside it, then rename.
#include "rt/atomic_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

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

}  // namespace rt
