// The JSON reader: arbitrary text never crashes, and whatever it accepts is
// accepted again, as the same value, after being written back out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "query/json.h"

namespace {

using relql::JsonValue;

// Searches the whole tree depth first. The caller needs this before same(), because NaN compares
// unequal to itself and would look like a changed value.
bool has_nan(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Number) return std::isnan(v.number);
  for (const auto& i : v.items)
    if (has_nan(i)) return true;
  for (const auto& [k, m] : v.members)
    if (has_nan(m)) return true;
  return false;
}

void write_string(const std::string& s, std::string& out) {
  out += '"';
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass
  // the c < 0x20 test and be escaped wrongly. Bytes from 0x20 up are copied as they are, apart
  // from quote and backslash.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.bool_value ? "true" : "false"; break;
    case JsonValue::Kind::Number:
      // %.17g would print "inf", which is not JSON. 1e999 is a valid number beyond the range of a
      // double, so it stands for infinity on the way back in.
      if (std::isinf(v.number)) {
        out += v.number > 0 ? "1e999" : "-1e999";
      } else {
        char buf[40];
        // 17 significant digits are enough to restore any finite double exactly; 0.1 is written as
        // 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", v.number);
        out += buf;
      }
      break;
    case JsonValue::Kind::String: write_string(v.text, out); break;
    case JsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(v.items[i], out);
      }
      out += ']';
      break;
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        write_string(k, out);
        out += ':';
        write(m, out);
      }
      out += '}';
      break;
    }
  }
}

// Deep equality, stopping at the first difference. Numbers use ==, so 0 and -0 count as the same.
bool same(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.bool_value == b.bool_value;
    case JsonValue::Kind::Number: return a.number == b.number;
    case JsonValue::Kind::String: return a.text == b.text;
    case JsonValue::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case JsonValue::Kind::Object: {
      // The loop below tests only the end of a, so equal sizes are what keep j in range.
      if (a.members.size() != b.members.size()) return false;
      auto i = a.members.begin();
      auto j = b.members.begin();
      // Members are paired by position, so a change in iteration order counts as a difference.
      for (; i != a.members.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonValue v;
  // JsonError is the one accepted way to refuse a text; another exception type would escape and
  // end the run.
  try {
    v = relql::json_parse(text);
  } catch (const relql::JsonError&) {
    return 0;
  }
  if (has_nan(v)) return 0;  // NaN has no JSON spelling to write back
  std::string out;
  write(v, out);
  JsonValue again;
  try {
    again = relql::json_parse(out);
  } catch (const relql::JsonError& e) {
    std::fprintf(stderr, "rejected its own output: %s\n%s\n", e.what(), out.c_str());
    std::abort();
  }
  VADUZ_FUZZ_CHECK(same(v, again));
  return 0;
}
