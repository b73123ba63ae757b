// RelQL lexer: one pass over the query text, producing every token before
// parsing starts.
#include "query/lexer.h"

#include <string>

#include "query/ast.h"

namespace relql {

namespace {

// Operators of one byte.  '%' lexes but no grammar rule accepts it, so it
// always ends in a parse error rather than an "unexpected character".
constexpr std::string_view kSingleOps = "><=(),.*+-/:%";

// These tests cover ASCII only and ignore the locale. A non-ASCII byte can therefore appear in
// strings and comments, but anywhere else it ends as an unexpected character.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// "DDDD-DD-DD" starting at s[p]; the caller guarantees 10 bytes remain.
bool is_date_at(std::string_view s, size_t p) {
  // Only the shape is checked, not the calendar: 2024-99-99 passes. Offsets 4 and 7 must be dashes
  // and the other eight must be digits.
  for (size_t k = 0; k < 10; ++k) {
    char c = s[p + k];
    if (k == 4 || k == 7) {
      if (c != '-') return false;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// " DD:DD:DD" starting at s[p]; the caller guarantees 9 bytes remain.
bool is_time_at(std::string_view s, size_t p) {
  // Exactly one space may separate date and time, so a 'T' or a second space leaves the date on
  // its own.
  if (s[p] != ' ') return false;
  for (size_t k = 1; k < 9; ++k) {
    char c = s[p + k];
    if (k == 3 || k == 6) {
      if (c != ':') return false;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// Doubled quotes first, then backslash escapes: a backslash yields the next
// byte literally (backslash-n is the letter n).
std::string unescape(std::string_view raw, char quote) {
  // Only the delimiting quote is collapsed: it''s in single quotes becomes it's, while '' inside
  // double quotes keeps both characters.
  std::string once;
  once.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) {
    once.push_back(raw[k]);
    if (raw[k] == quote && k + 1 < raw.size() && raw[k + 1] == quote) ++k;
  }
  std::string out;
  out.reserve(once.size());
  for (size_t k = 0; k < once.size(); ++k) {
    // Skipping the backslash and then pushing the next byte consumes both at once, so two
    // backslashes give one and the second does not start a new escape.
    if (once[k] == '\\' && k + 1 < once.size()) ++k;
    out.push_back(once[k]);
  }
  return out;
}

}  // namespace

const std::unordered_set<std::string_view>& keywords() {
  // The views point at string literals, which live as long as the program. Entries must be upper
  // case, because lex folds a word before looking it up and then uses the entry as the token's
  // kind.
  static const std::unordered_set<std::string_view> kKeywords = {
      "PREDICT",       "FROM",      "WHERE",      "ASSUMING",    "CLASSIFY", "RANK",
      "TOP",           "AS",        "OF",         "RETURN",      "ABLATE",   "TABLE",
      "EXPLAIN",       "PLAN",      "CONTEXT",    "ANALYZE",     "ABLATION", "FORMAT",
      "TEXT",          "JSON",      "WINDOW",     "OVER",        "RANGE",    "BETWEEN",
      "PRECEDING",     "FOLLOWING", "UNBOUNDED",  "NOW",         "HORIZONS", "STEP",
      "SUM",           "AVG",       "MIN",        "MAX",         "COUNT",    "COUNT_DISTINCT",
      "LIST_DISTINCT", "ARRAY_AGG", "FIRST",      "LAST",        "EXISTS",   "CASE",
      "WHEN",          "THEN",      "ELSE",       "END",         "COALESCE", "NULLIF",
      "ABS",           "LOG",       "EXP",        "LEAST",       "GREATEST", "TRUE",
      "FALSE",         "EXPECTED",  "VALUE",      "PROBABILITY", "CLASS",    "DISTRIBUTION",
      "QUANTILES",     "INTERVAL",  "MULTILABEL", "MULTICLASS",  "AND",      "OR",
      "NOT",           "IN",        "IS",         "NULL",        "LIKE",     "CONTAINS",
      "STARTS",        "ENDS",      "WITH",       "SECOND",      "SECONDS",  "MINUTE",
      "MINUTES",       "HOUR",      "HOURS",      "DAY",         "DAYS",     "WEEK",
      "WEEKS",         "MONTH",     "MONTHS",     "YEAR",        "YEARS"};
  return kKeywords;
}

const std::unordered_set<std::string_view>& softKeywords() {
  static const std::unordered_set<std::string_view> kSoft = [] {
    std::unordered_set<std::string_view> s = keywords();
    // What is left after this removal may also serve as a name in parseName, so a column can be
    // called year or count. A newly added keyword is soft unless it is listed here too.
    for (std::string_view reserved :
         {"PREDICT", "FROM", "WHERE", "ASSUMING", "AND", "OR", "NOT", "NULL"}) {
      s.erase(reserved);
    }
    return s;
  }();
  return kSoft;
}

// The order of the steps matters: comments are tried before operators, or "--" would become two
// minus tokens. The code after each syntaxError call relies on it not returning; the last one
// would otherwise loop forever on the same byte.
std::vector<Token> lex(std::string_view text) {
  const std::unordered_set<std::string_view>& kw = keywords();
  const size_t n = text.size();
  std::vector<Token> tokens;
  // A guess of one token per four bytes plus room for EOF: 40 bytes reserve 12 slots.
  tokens.reserve(n / 4 + 2);
  std::string upper;
  size_t p = 0;
  while (p < n) {
    const char c = text[p];
    // 1. Whitespace: only these four bytes; other control bytes are errors.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    // 2. Line comment.
    if (c == '-' && p + 1 < n && text[p + 1] == '-') {
      while (p < n && text[p] != '\n' && text[p] != '\r') ++p;
      // The line break is left for the whitespace step. Note that `a--1` is a followed by a
      // comment, while `a - -1` is a subtraction.
      continue;
    }
    // 3. Block comment; the search for "*/" starts after the opening "/*".
    if (c == '/' && p + 1 < n && text[p + 1] == '*') {
      size_t close = text.find("*/", p + 2);
      if (close == std::string_view::npos) {
        syntaxError("unterminated block comment", p, text);
      }
      p = close + 2;
      continue;
    }
    Token t;
    // pos is the byte offset of the token's first character, which for a string is the opening
    // quote.
    t.pos = p;
    // 4. Dates and numbers.
    if (is_digit(c)) {
      // Dates must be tried before numbers, or 2024-01-15 would become three integers with minus
      // signs between them. The length test keeps is_date_at inside the text.
      if (n - p >= 10 && is_date_at(text, p)) {
        // 19 is 10 date bytes plus 9 for the space and time. If the time does not match, only the
        // date is taken and the space is skipped later.
        size_t len = (n - p >= 19 && is_time_at(text, p + 10)) ? 19 : 10;
        t.kind = "DATE";
        t.text.assign(text.substr(p, len));
        p += len;
      } else {
        size_t q = p;
        while (q < n && is_digit(text[q])) ++q;
        // A dot belongs to the number only if a digit follows it, so `1.` is INT then '.'. There
        // is no exponent form: `1e5` gives INT 1 and the identifier e5.
        if (q + 1 < n && text[q] == '.' && is_digit(text[q + 1])) {
          q += 1;
          while (q < n && is_digit(text[q])) ++q;
          t.kind = "FLOAT";
          t.text.assign(text.substr(p, q - p));
          t.float_value = std::stod(t.text);  // out_of_range("stod")
        } else {
          t.kind = "INT";
          t.text.assign(text.substr(p, q - p));
          // The minus sign is a separate token, so the largest magnitude accepted is
          // 9223372036854775807 with or without a sign. This bound is what lets the parser negate
          // any INT without overflow.
          t.int_value = std::stoll(t.text);  // out_of_range("stoll")
        }
        p = q;
      }
      tokens.push_back(std::move(t));
      continue;
    }
    // 5. Strings, in either quote character.
    if (c == '\'' || c == '"') {
      size_t q = p + 1;
      bool closed = false;
      while (q < n) {
        // Stepping over the backslash together with the next byte keeps an escaped quote from
        // closing the string.
        if (text[q] == '\\') {
          if (q + 1 >= n) break;  // a trailing backslash leaves it open
          q += 2;
        } else if (text[q] == c) {
          if (q + 1 < n && text[q + 1] == c) {
            q += 2;
          } else {
            closed = true;
            break;
          }
        } else {
          ++q;
        }
      }
      if (!closed) syntaxError("unterminated string literal", p, text);
      t.kind = "STRING";
      // q is at the closing quote, so the slice is the body without its delimiters; an empty
      // string literal gives empty text.
      t.text = unescape(text.substr(p + 1, q - p - 1), c);
      tokens.push_back(std::move(t));
      p = q + 1;
      continue;
    }
    // 6. Identifiers and keywords.
    if (is_ident_start(c)) {
      size_t q = p + 1;
      while (q < n && is_ident_char(text[q])) ++q;
      // text keeps the case as written while kind is the folded keyword: `Sum` gives kind SUM and
      // text Sum. That lets parseName return a soft keyword exactly as the user typed it.
      t.text.assign(text.substr(p, q - p));
      upper = t.text;
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      auto it = kw.find(upper);
      if (it != kw.end()) {
        t.kind.assign(*it);
      } else {
        t.kind = "IDENT";
      }
      tokens.push_back(std::move(t));
      p = q;
      continue;
    }
    // 7. Operators.
    if (p + 1 < n) {
      // Two-byte operators must be tried first, or `>=` would split into `>` and `=`. A lone `!`
      // matches neither list and is an error.
      std::string_view two = text.substr(p, 2);
      if (two == ">=" || two == "<=" || two == "!=" || two == "==") {
        t.kind.assign(two);
        t.text.assign(two);
        tokens.push_back(std::move(t));
        p += 2;
        continue;
      }
    }
    if (kSingleOps.find(c) != std::string_view::npos) {
      t.kind.assign(1, c);
      t.text.assign(1, c);
      tokens.push_back(std::move(t));
      ++p;
      continue;
    }
    syntaxError(std::string("unexpected character '") + c + "'", p, text);
  }
  // The parser counts on this final token as its stopping point. Empty input yields just this one.
  Token eof;
  eof.kind = "EOF";
  eof.pos = n;
  tokens.push_back(std::move(eof));
  return tokens;
}

}  // namespace relql
