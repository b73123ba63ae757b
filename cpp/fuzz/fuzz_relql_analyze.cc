// Analysis requests: query, schema and parameters come from one input,
// separated by NUL bytes.  Never crashes; deterministic.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

// For "q\0s\0p" the three calls to next_part yield q, s and p. A part that is absent comes out
// empty, and text after a third NUL is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  const std::string query = vaduz_fuzz::next_part(s);
  const std::string schema = vaduz_fuzz::next_part(s);
  const std::string params = vaduz_fuzz::next_part(s);
  std::vector<char> a(1 << 16), b(1 << 16);
  char ea[512], eb[512];
  // Empty parameters are passed as null, so the call without parameters is exercised too.
  const char* p = params.empty() ? nullptr : params.c_str();
  int ra = relql_analyze(query.c_str(), schema.c_str(), p, a.data(), a.size(), ea, sizeof ea);
  int rb = relql_analyze(query.c_str(), schema.c_str(), p, b.data(), b.size(), eb, sizeof eb);
  VADUZ_FUZZ_CHECK(ra == rb);
  // Output is compared for code 0 and messages for code 1; other codes need only agree.
  if (ra == 0) VADUZ_FUZZ_CHECK(std::strcmp(a.data(), b.data()) == 0);
  if (ra == 1) VADUZ_FUZZ_CHECK(std::strcmp(ea, eb) == 0);
  return 0;
}
