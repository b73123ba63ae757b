// Decodes typed values from a fuzzer's byte string.  Reading past the end
// yields zeros, so every input decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vaduz_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  template <class T>
  T take() {
    T v{};
    size_t k = sizeof(T) < n_ ? sizeof(T) : n_;
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  // An integer in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) {
    uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    uint64_t x = take<uint32_t>();
    return lo + static_cast<int64_t>(span ? x % span : x);
  }
  bool empty() const { return n_ == 0; }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Splits on NUL bytes into at most `parts` texts (the last takes the rest).
inline std::string next_part(std::string& s) {
  size_t z = s.find('\0');
  std::string head = s.substr(0, z);
  s = z == std::string::npos ? std::string() : s.substr(z + 1);
  return head;
}

// A scratch file private to this process, for targets that read paths.
std::string scratch_path(const char* tag);

}  // namespace vaduz_fuzz

// A violated property is a finding: report it and stop like a crash would.
#define VADUZ_FUZZ_CHECK(cond)                                                        \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
