// A small, lenient JSON reader for the documents a host passes with an
// analysis request (the schema and the bind-parameter values).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace relql {

// Malformed JSON.  The message is "JSON at offset N: reason", N being the
// byte offset at which reading stopped.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One JSON value owning its whole subtree.  Only the field that belongs to
// `kind` is meaningful; the others stay zero, false or empty.
struct JsonValue {
  enum class Kind : int32_t {
    Null = 0,
    Bool = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
  };

  Kind kind = Kind::Null;
  bool bool_value = false;
  double number = 0.0;
  std::string text;              // bytes as decoded, not validated as UTF-8
  std::vector<JsonValue> items;  // document order
  // Sorted by key in byte order, not document order; a repeated key keeps
  // its last value.
  std::map<std::string, JsonValue> members;

  // The member's value, or null when this is not an object or lacks `key`.
  const JsonValue* find(const std::string& key) const;
  // The member's text when this is an object whose member `key` is a string;
  // the empty string in every other case.
  std::string str_or(const std::string& key) const;
};

// Arrays and objects nested deeper than this are rejected, so that hostile
// input cannot exhaust the stack of the recursive reader.
inline constexpr int kJsonMaxDepth = 512;

// Parses one JSON value filling the whole text (surrounding white space
// allowed).  Throws JsonError; nothing partial is returned.
JsonValue json_parse(const std::string& text);

}  // namespace relql
