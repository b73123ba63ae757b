// The error-buffer convention shared by every exported function.
//
// A caller passes `err`/`err_len` last.  On failure the message is copied in:
// at most err_len - 1 bytes, then a terminating zero.  A null pointer or a
// zero length means no message is written.  The model family additionally
// zero-fills the bytes after the message up to err_len - 1.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>
#include <string_view>

namespace vaduz {

enum class Fill { kNone, kZero };

inline void write_error(char* err, size_t err_len, std::string_view msg,
                        Fill fill = Fill::kNone) {
  if (err == nullptr || err_len == 0) return;
  size_t n = msg.size() < err_len - 1 ? msg.size() : err_len - 1;
  std::memcpy(err, msg.data(), n);
  if (fill == Fill::kZero) std::memset(err + n, 0, err_len - 1 - n);
  err[fill == Fill::kZero ? err_len - 1 : n] = '\0';
}

// Runs `body` and turns any exception into the error-buffer message and the
// given failure value.  Standard exceptions report their what(); anything
// else reports "unknown error".  Every exported entry point goes through this
// so that no exception crosses the C interface.
template <class R, class F>
R guarded(char* err, size_t err_len, R fail, Fill fill, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    write_error(err, err_len, e.what(), fill);
  } catch (...) {
    write_error(err, err_len, "unknown error", fill);
  }
  return fail;
}

}  // namespace vaduz
