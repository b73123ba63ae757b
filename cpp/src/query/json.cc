// Recursive-descent JSON reader.  It is deliberately more lenient than the
// JSON standard (loose number syntax, unvalidated control bytes and UTF-8,
// last duplicate key wins) because hosts hand us hand-written documents.
#include "query/json.h"

#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

namespace relql {

namespace {

// Numbers are converted as in the "C" locale whatever locale the host
// process has switched to; a decimal comma must not change a schema.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool is_space(char c) {
  // isspace in the "C" locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  // document := ws value ws EOF
  JsonValue parseDocument() {
    JsonValue v = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("trailing characters after JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* reason) const {
    throw JsonError("JSON at offset " + std::to_string(pos_) + ": " + reason);
  }

  [[noreturn]] void failExpected(char c) const {
    std::string reason = "expected '";
    reason += c;
    reason += '\'';
    fail(reason.c_str());
  }

  bool atEnd() const { return pos_ >= text_.size(); }

  void skipSpace() {
    while (!atEnd() && is_space(text_[pos_])) ++pos_;
  }

  bool startsWith(const char* lit, size_t n) const {
    return text_.size() - pos_ >= n && text_.compare(pos_, n, lit) == 0;
  }

  // value := string | array | object | true | false | null | number
  JsonValue parseValue(int depth) {
    skipSpace();
    if (atEnd()) fail("unexpected end of input");
    JsonValue v;
    const char c = text_[pos_];
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      v.text = parseString();
    } else if (c == '[' || c == '{') {
      if (depth >= kJsonMaxDepth) {
        fail(("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels").c_str());
      }
      if (c == '[') {
        parseArray(v, depth + 1);
      } else {
        parseObject(v, depth + 1);
      }
    } else if (c == 't' || c == 'f') {
      v.kind = JsonValue::Kind::Bool;
      if (startsWith("true", 4)) {
        v.bool_value = true;
        pos_ += 4;
      } else if (startsWith("false", 5)) {
        pos_ += 5;
      } else {
        fail("expected true/false");
      }
    } else if (c == 'n') {
      if (!startsWith("null", 4)) fail("expected null");
      pos_ += 4;
    } else {
      v.kind = JsonValue::Kind::Number;
      v.number = parseNumber();
    }
    return v;
  }

  // array := '[' ws ']' | '[' value (ws ',' value)* ws ']'
  void parseArray(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    if (!atEnd() && text_[pos_] == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      v.items.push_back(parseValue(depth));
      skipSpace();
      if (atEnd()) failExpected(']');
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      skipSpace();
      if (text_[pos_] != ']') failExpected(']');
      ++pos_;
      return;
    }
  }

  // object := '{' ws '}' | '{' member (ws ',' member)* ws '}'
  // member := ws string ws ':' value
  void parseObject(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    if (!atEnd() && text_[pos_] == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skipSpace();
      std::string key = parseString();
      skipSpace();
      if (atEnd() || text_[pos_] != ':') failExpected(':');
      ++pos_;
      JsonValue member = parseValue(depth);
      v.members.insert_or_assign(std::move(key), std::move(member));
      skipSpace();
      if (atEnd()) failExpected('}');
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      skipSpace();
      if (text_[pos_] != '}') failExpected('}');
      ++pos_;
      return;
    }
  }

  // string := '"' (byte | '\' escape)* '"'
  std::string parseString() {
    skipSpace();
    if (atEnd() || text_[pos_] != '"') failExpected('"');
    ++pos_;
    std::string out;
    for (;;) {
      // Copy the run of plain bytes up to the next quote or backslash at once.
      const size_t stop = text_.find_first_of("\"\\", pos_);
      if (stop == std::string::npos) {
        pos_ = text_.size();
        fail("unterminated string");
      }
      out.append(text_, pos_, stop - pos_);
      pos_ = stop;
      const char c = text_[pos_++];
      if (c == '"') return out;
      // c is a backslash: an escape follows.
      if (atEnd()) fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          appendCodePoint(out);
          break;
        default:
          fail("unknown escape");
      }
    }
  }

  // The four bytes after \u go through strtoul, which tolerates a sign, a
  // 0x prefix or a short run of digits; each escape is encoded on its own
  // (surrogate pairs are not combined).
  void appendCodePoint(std::string& out) {
    if (text_.size() - pos_ < 4) fail("truncated \\u escape");
    char hex[5] = {text_[pos_], text_[pos_ + 1], text_[pos_ + 2], text_[pos_ + 3], '\0'};
    pos_ += 4;
    const unsigned long c = std::strtoul(hex, nullptr, 16);
    if (c <= 0x7F) {
      out += static_cast<char>(c);
    } else if (c <= 0x7FF) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // number := [+-]? [0-9+-.eE]*, converted by strtod's longest prefix; the
  // unconvertible rest of the run is dropped (1.5.2 reads as 1.5).
  double parseNumber() {
    const size_t begin = pos_;
    if (text_[pos_] == '+' || text_[pos_] == '-') ++pos_;
    while (!atEnd()) {
      const char c = text_[pos_];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
            c == 'e' || c == 'E')) {
        break;
      }
      ++pos_;
    }
    if (pos_ == begin) fail("expected a value");
    // strtod needs a terminated copy; typical numbers fit the stack buffer.
    char small[64];
    std::string large;
    const size_t n = pos_ - begin;
    const char* run = small;
    if (n < sizeof small) {
      text_.copy(small, n, begin);
      small[n] = '\0';
    } else {
      large = text_.substr(begin, n);
      run = large.c_str();
    }
    const locale_t loc = c_locale();
    return loc != static_cast<locale_t>(0) ? strtod_l(run, nullptr, loc)
                                           : std::strtod(run, nullptr);
  }

  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::find(const std::string& key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::string JsonValue::str_or(const std::string& key) const {
  const JsonValue* v = find(key);
  return v != nullptr && v->kind == Kind::String ? v->text : std::string();
}

JsonValue json_parse(const std::string& text) { return JsonParser(text).parseDocument(); }

}  // namespace relql
