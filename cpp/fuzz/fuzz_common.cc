/*
 * Builds a scratch file path from TMPDIR (/tmp if unset or empty), a tag and the process id.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"

namespace vaduz_fuzz {

std::string scratch_path(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  return d + "/vaduz_fuzz_" + tag + "_" + std::to_string(getpid());
}

}  // namespace vaduz_fuzz
