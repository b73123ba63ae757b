// Query texts: parsing never crashes, is deterministic, and a too-small
// output buffer receives a prefix of the full result.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vaduz_u.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q(reinterpret_cast<const char*>(data), size);
  q = q.substr(0, q.find('\0'));
  std::vector<char> a(1 << 16), b(1 << 16);
  char ea[512], eb[512];
  int ra = relql_parse(q.c_str(), a.data(), a.size(), ea, sizeof ea);
  int rb = relql_parse(q.c_str(), b.data(), b.size(), eb, sizeof eb);
  VADUZ_FUZZ_CHECK(ra == rb);
  if (ra == 0) {
    VADUZ_FUZZ_CHECK(std::strcmp(a.data(), b.data()) == 0);
    const size_t n = std::strlen(a.data());
    if (n > 0) {
      std::vector<char> small(n);  // one byte short of the terminating zero
      VADUZ_FUZZ_CHECK(relql_parse(q.c_str(), small.data(), small.size(), eb, sizeof eb) == 2);
      VADUZ_FUZZ_CHECK(std::strncmp(small.data(), a.data(), n - 1) == 0 && small[n - 1] == '\0');
    }
  } else {
    VADUZ_FUZZ_CHECK(std::strcmp(ea, eb) == 0);
  }
  return 0;
}
