/*
 * Gives the tests a scratch directory per TempDir object and whole-file binary reads and writes.
 * Failure to create or open throws std::runtime_error, but directory removal takes an error_code,
 * so a failed cleanup does not throw out of the destructor.
 */
#include "testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vaduz_test {

std::string data_dir() { return VADUZ_TEST_DATA_DIR; }

TempDir::TempDir() {
  // mkdtemp needs the six trailing X characters and overwrites them in place.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vaduz_test_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vaduz_test
