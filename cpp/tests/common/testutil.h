// Small helpers shared by every test program.
#pragma once

#include <string>

namespace vaduz_test {

// Directory holding the committed test data (cpp/tests/data).
std::string data_dir();

// A fresh, empty directory under the system temp dir, removed by the
// destructor together with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to a file (throws std::runtime_error on failure).
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

}  // namespace vaduz_test
