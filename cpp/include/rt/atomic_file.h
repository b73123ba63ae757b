// Replacing a file without ever leaving a truncated one in its place.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace rt {

// Writes a new version of `path` into a temporary file in the same directory
// and renames it over `path` only in commit(), after every byte has been
// written, flushed and synced.  A reader therefore sees either the old file or
// the complete new one.  If commit() is not reached (an error, an exception),
// the destructor removes the temporary file and `path` is left as it was.
//
// Failures throw std::runtime_error naming the target path:
//   "cannot create " + path   the temporary file cannot be created, or the
//                              rename fails (e.g. `path` is a directory);
//   "failed writing " + path  a write, flush or sync fails.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const void* data, size_t n);
  void commit();

 private:
  [[noreturn]] void fail(const char* what);

  std::string path_;
  std::string tmp_;
  std::FILE* f_ = nullptr;
  bool committed_ = false;
};

}  // namespace rt
