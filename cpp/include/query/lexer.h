// The RelQL lexer: the whole query text becomes a token vector in one pass,
// before parsing starts.  Every token keeps the byte offset of its first
// character, which syntax-error messages report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace relql {

struct Token {
  // "IDENT", "INT", "FLOAT", "STRING", "DATE", "EOF", the upper-case keyword
  // for keywords, or the operator characters for operators.
  std::string kind;
  // Identifier as written, number digits, unescaped string content, date
  // text or operator characters; empty for "EOF".
  std::string text;
  int64_t int_value = 0;
  double float_value = 0.0;
  size_t pos = 0;  // for "EOF": the length of the text
};

// The 89 keywords.  A name whose upper-cased spelling is listed lexes as that
// keyword.
const std::unordered_set<std::string_view>& keywords();
// Keywords the parser still accepts as table, column, window or parameter
// names: every keyword except PREDICT, FROM, WHERE, ASSUMING, AND, OR, NOT and
// NULL.
const std::unordered_set<std::string_view>& softKeywords();

// Returns the tokens of `text`, ending in exactly one "EOF".  Throws
// RelqlError for an unterminated string or block comment or an unexpected
// character, and std::out_of_range ("stoll" / "stod") for numbers that do not
// fit.
std::vector<Token> lex(std::string_view text);

}  // namespace relql
