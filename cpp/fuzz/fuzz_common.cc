#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace vaduz_fuzz {

namespace {

// Scratch files live as long as the process; every run of a target makes new
// ones (the name carries the pid), so they are removed at exit rather than
// left to pile up in the temporary folder.
// Never destroyed: the exit handler below may run after static destructors.
std::vector<std::string>& scratch_files() {
  static auto* files = new std::vector<std::string>;
  return *files;
}

void remove_scratch_files() {
  for (const std::string& f : scratch_files()) std::remove(f.c_str());
}

}  // namespace

std::string scratch_path(const char* tag) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(remove_scratch_files); });
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  std::string path = d + "/vaduz_fuzz_" + tag + "_" + std::to_string(getpid());
  scratch_files().push_back(path);
  return path;
}

}  // namespace vaduz_fuzz
