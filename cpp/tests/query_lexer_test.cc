// Lexer: token kinds, texts, values and positions, and its error messages.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "query/ast.h"
#include "query/lexer.h"

namespace relql {
namespace {

// "KIND" when the text equals the kind (keywords written upper-case,
// operators), else "KIND:text"; EOF is written as "EOF".
std::string describe(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t.kind;
    // An empty STRING token would print as its bare kind, so string values are checked separately
    // in StringEscapes.
    if (t.text != t.kind && !t.text.empty()) out += ":" + t.text;
  }
  return out;
}

// Just syntax errors are turned into text. An out-of-range number leaves lex as a different
// exception and isn't caught here.
std::string lex_error(const std::string& text) {
  try {
    lex(text);
  } catch (const RelqlError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(QueryLexer, TokenSequences) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // The longest operator wins, so >=<=!=== splits into four two-byte tokens. A time joins the date
  // when it has hours, minutes and seconds; 12:30 alone falls apart into INT, colon and INT. The
  // star that opens a block comment can't also close it, block comments don't nest, and a line
  // comment ends at a carriage return as well as at a newline.
  const Case kCases[] = {
      {"predict Sum(T.x)", "PREDICT:predict SUM:Sum ( IDENT:T . IDENT:x ) EOF"},
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      // Dates: 10 bytes, 19 with a space and a time, and no 'T' form.
      {"2024-01-31", "DATE:2024-01-31 EOF"},
      {"2024-01-31 12:30:05", "DATE:2024-01-31 12:30:05 EOF"},
      {"2024-01-31T12:30:05", "DATE:2024-01-31 IDENT:T12 : INT:30 : INT:05 EOF"},
      {"2024-13-99", "DATE:2024-13-99 EOF"},  // not range-checked
      {"2024-01-31 12:30", "DATE:2024-01-31 INT:12 : INT:30 EOF"},
      {"2024-1-31", "INT:2024 - INT:1 - INT:31 EOF"},
      // Numbers: no sign, no exponent, a dot needs a digit after it.
      {"3.14", "FLOAT:3.14 EOF"},
      {"3. x", "INT:3 . IDENT:x EOF"},
      {"3.x", "INT:3 . IDENT:x EOF"},
      {"-5", "- INT:5 EOF"},
      {"1e5", "INT:1 IDENT:e5 EOF"},
      {"007", "INT:007 EOF"},
      // Comments.
      {"a -- note\nb", "IDENT:a IDENT:b EOF"},
      {"a -- note\rb", "IDENT:a IDENT:b EOF"},
      {"a --", "IDENT:a EOF"},
      {"a /* x */ b", "IDENT:a IDENT:b EOF"},
      {"a /*/ b */ c", "IDENT:a IDENT:c EOF"},
      {"a /* /* */ b", "IDENT:a IDENT:b EOF"},
      {"a / b", "IDENT:a / IDENT:b EOF"},
      // Operators.
      {">=<=!===", ">= <= != == EOF"},
      {"> =", "> = EOF"},
      {"<>", "< > EOF"},
      {"%*+/:,.", "% * + / : , . EOF"},
      // Keywords keep their spelling in `text`; non-keywords are IDENT.
      {"count_Distinct Value _x1", "COUNT_DISTINCT:count_Distinct VALUE:Value IDENT:_x1 EOF"},
      {"\"a\"", "STRING:a EOF"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(describe(lex(c.text)), c.tokens) << c.text;
  }
}

TEST(QueryLexer, StringEscapes) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case kCases[] = {
      {"'it''s'", "it's"},
      {"'it\\'s'", "it's"},
      {"\"say \"\"hi\"\"\"", "say \"hi\""},
      {"'a\"b'", "a\"b"},          // the other quote needs no escape
      {"'a\\nb'", "anb"},          // backslash gives the next byte literally
      {"'a\\\\b'", "a\\b"},
      {"''", ""},
      {"'\\''''", "''"},           // escapes are undone in two passes
  };
  for (const Case& c : kCases) {
    std::vector<Token> t = lex(c.text);
    // One STRING and the closing EOF: the whole literal has to come out as a single token, even an
    // empty one.
    ASSERT_EQ(t.size(), 2u) << c.text;
    EXPECT_EQ(t[0].kind, "STRING") << c.text;
    EXPECT_EQ(t[0].text, c.value) << c.text;
  }
}

TEST(QueryLexer, ValuesAndPositions) {
  // Positions are byte offsets in the source. The comment yields no token but still counts: it
  // spans 18 to 24, so the last number starts at 26 and, with 19 digits, ends at 45, where EOF is
  // placed.
  std::vector<Token> t = lex("x >= 42 'ab' 2.50 /* c */ 9223372036854775807");
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0].pos, 0u);
  EXPECT_EQ(t[1].pos, 2u);
  EXPECT_EQ(t[2].pos, 5u);
  EXPECT_EQ(t[2].int_value, 42);
  EXPECT_EQ(t[3].pos, 8u);  // a string starts at its opening quote
  EXPECT_EQ(t[4].pos, 13u);
  EXPECT_EQ(t[4].text, "2.50");
  EXPECT_DOUBLE_EQ(t[4].float_value, 2.5);
  EXPECT_EQ(t[5].int_value, INT64_MAX);
  // An INT token leaves its float value at zero, so readers must pick the field by kind.
  EXPECT_EQ(t[5].float_value, 0.0);
  EXPECT_EQ(t[5].pos, 26u);
  EXPECT_EQ(t[6].pos, 45u);
  std::vector<Token> e = lex("ab  ");
  EXPECT_EQ(e.back().kind, "EOF");
  // EOF sits at the end of the source, after trailing blanks, not right behind the last token.
  EXPECT_EQ(e.back().pos, 4u);
  EXPECT_EQ(e.back().text, "");
}

TEST(QueryLexer, Errors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // An unterminated string or comment is reported where it opens, not where the text runs out. The
  // vertical tab is an error inside a query, although parse counts a query made up of such blanks
  // as empty. For a multi-byte character the message names just its first byte.
  const Case kCases[] = {
      {"PREDICT x WHERE y = 'abc", "RelQL syntax error at position 20: unterminated string literal: ...WHERE y = >>>'abc"},
      {"'ab\\", "RelQL syntax error at position 0: unterminated string literal: ...>>>'ab\\"},
      {"'it''", "RelQL syntax error at position 0: unterminated string literal: ...>>>'it''"},
      {"a /* x */ b /* never closed", "RelQL syntax error at position 12: unterminated block comment: .../* x */ b >>>/* never closed"},
      {"/*/", "RelQL syntax error at position 0: unterminated block comment: ...>>>/*/"},
      {"a ! b", "RelQL syntax error at position 2: unexpected character '!': ...a >>>! b"},
      {"a;", "RelQL syntax error at position 1: unexpected character ';': ...a>>>;"},
      {"x\vy", "RelQL syntax error at position 1: unexpected character '\v': ...x>>>\vy"},
      {"\xc3\xa9", "RelQL syntax error at position 0: unexpected character '\xc3': ...>>>\xc3\xa9"},
      {"`t`", "RelQL syntax error at position 0: unexpected character '`': ...>>>`t`"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lex_error(c.text), c.message) << c.text;
  }
}

TEST(QueryLexer, NumbersOutOfRangeRaiseStandardErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The first row is one above the int64 maximum. The second exceeds the largest double, about
  // 1.8e308, and the third, 1e-401, lies below the smallest positive one. The expected texts are
  // the names of the conversion functions, which is what the standard library in use puts in
  // what().
  const Case kCases[] = {
      {"9223372036854775808", "stoll"},
      {std::string(400, '9') + ".5", "stod"},
      {"0." + std::string(400, '0') + "1", "stod"},  // underflow
  };
  for (const Case& c : kCases) {
    try {
      lex(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const RelqlError&) {
      ADD_FAILURE() << "a range error is not a syntax error";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(QueryLexer, KeywordTables) {
  // The two counts differ by 8, which is the number of reserved words listed below. A new keyword
  // changes the first count, and the second too if it may still serve as a name.
  EXPECT_EQ(keywords().size(), 89u);
  EXPECT_EQ(softKeywords().size(), 81u);
  for (const char* reserved :
       {"PREDICT", "FROM", "WHERE", "ASSUMING", "AND", "OR", "NOT", "NULL"}) {
    EXPECT_EQ(keywords().count(reserved), 1u) << reserved;
    EXPECT_EQ(softKeywords().count(reserved), 0u) << reserved;
  }
  EXPECT_EQ(softKeywords().count("COUNT"), 1u);
}

}  // namespace
}  // namespace relql
