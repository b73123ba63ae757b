/*
 * Pins down json_parse from the outside: what it accepts, the tree it builds and the exact text of
 * its errors. The tests read the returned JsonValue through its kind and the field that kind uses,
 * or through find and str_or for objects. Failures go through error_of, which turns a thrown
 * JsonError into a string so that message and byte offset are compared together. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "query/json.h"

namespace relql {
namespace {

using Kind = JsonValue::Kind;

// An input that parses yields the marker text, which equals no expected message, so a wrongly
// accepted input fails the comparison. Exceptions other than JsonError pass through to the test
// framework.
std::string error_of(const std::string& text) {
  try {
    json_parse(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonReader, ErrorMessagesCarryTheOffset) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets are zero-based bytes. In [1 2] the 2 sits at offset 3, where a ']' had to be. An
  // unknown escape is reported just past its letter: the x is at 2 and the error at 3.
  const Case kCases[] = {
      {"", "JSON at offset 0: unexpected end of input"},
      {"   ", "JSON at offset 3: unexpected end of input"},
      {"    tru", "JSON at offset 4: expected true/false"},
      {"nul", "JSON at offset 0: expected null"},
      {"1 x", "JSON at offset 2: trailing characters after JSON value"},
      {"\"abc", "JSON at offset 4: unterminated string"},
      {"\"a\\", "JSON at offset 3: unterminated escape"},
      {"\"\\x\"", "JSON at offset 3: unknown escape"},
      {"\"\\u41\"", "JSON at offset 3: truncated \\u escape"},
      {"[1 2]", "JSON at offset 3: expected ']'"},
      {"[1,]", "JSON at offset 3: expected a value"},
      {"[1", "JSON at offset 2: expected ']'"},
      {"{\"a\":1,}", "JSON at offset 7: expected '\"'"},
      {"{\"a\" 1}", "JSON at offset 5: expected ':'"},
      {"{\"a\"", "JSON at offset 4: expected ':'"},
      {"{\"a\":1", "JSON at offset 6: expected '}'"},
      {"{\"a\":1 2}", "JSON at offset 7: expected '}'"},
      {"{1:2}", "JSON at offset 1: expected '\"'"},
      {"]", "JSON at offset 0: expected a value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(JsonReader, DeepNestingIsAnErrorNotACrash) {
  const std::string deep_array(100000, '[');
  // One bracket is one byte, so the 513th '[' sits at offset 512.
  EXPECT_EQ(error_of(deep_array), "JSON at offset 512: nesting deeper than 512 levels");

  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"k\":";
  // Five bytes open one level here, so the level past the limit starts at 512 * 5 = 2560.
  EXPECT_EQ(error_of(deep_object), "JSON at offset 2560: nesting deeper than 512 levels");

  // The limit itself is accepted.
  const std::string at_limit = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_EQ(json_parse(at_limit).kind, Kind::Array);
  const std::string over =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  // The expected text spells out 512 while the input is built from kJsonMaxDepth, so changing the
  // constant means changing these messages too.
  EXPECT_EQ(error_of(over), "JSON at offset 512: nesting deeper than 512 levels");
}

TEST(JsonReader, NumbersUseTheLongestConvertiblePrefix) {
  struct Case {
    std::string text;
    double value;
  };
  // The rest of the number-like run is consumed, not reported as trailing: 1.5.2 reads as 1.5 and
  // drops .2, and a run with no convertible prefix, such as a lone minus, gives 0.
  const Case kCases[] = {
      {"-", 0.0},       {"1e5", 100000.0}, {"1.5.2", 1.5}, {"+7", 7.0},  {"e", 0.0},
      {"-2.25", -2.25}, {".5", 0.5},       {"1e", 1.0},    {"+-5", 0.0}, {"12--3", 12.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const JsonValue v = json_parse(c.text);
    EXPECT_EQ(v.kind, Kind::Number);
    EXPECT_EQ(v.number, c.value);
  }
  // Overflow becomes an infinity instead of an error.
  EXPECT_EQ(json_parse("1e999").number, INFINITY);
  EXPECT_EQ(json_parse("-1e999").number, -INFINITY);
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case kCases[] = {
      {R"("\u0041\u00e9")", "A\xC3\xA9"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      // A surrogate pair is two three-byte sequences, not one code point.
      {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},
      // strtoul stops at the first non-hex byte, but all four bytes are used.
      {R"("\u4zzzA")",
       "\x04"
       "A"},
      // Control and non-ASCII bytes pass through unvalidated.
      {"\"a\tb\xff\"", "a\tb\xff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const JsonValue v = json_parse(c.text);
    EXPECT_EQ(v.kind, Kind::String);
    EXPECT_EQ(v.text, c.value);
  }
}

TEST(JsonReader, ObjectsSortKeysAndKeepTheLastDuplicate) {
  const JsonValue v = json_parse(R"({"b":1,"a":true,"ab":null,"k":1,"k":2})");
  ASSERT_EQ(v.kind, Kind::Object);
  std::string order;
  for (const auto& [key, value] : v.members) order += key + ",";
  // A key that is a prefix of another comes first, and the repeated k shows up once.
  EXPECT_EQ(order, "a,ab,b,k,");
  ASSERT_NE(v.find("k"), nullptr);
  EXPECT_EQ(v.find("k")->number, 2.0);
  EXPECT_EQ(v.find("a")->kind, Kind::Bool);
  EXPECT_TRUE(v.find("a")->bool_value);
  EXPECT_EQ(v.find("ab")->kind, Kind::Null);
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(JsonReader, ArraysKeepOrderAndWhitespaceIsCLocale) {
  EXPECT_EQ(json_parse("\t\v\f[ ]\r\n").kind, Kind::Array);
  EXPECT_TRUE(json_parse("\t\v\f[ ]\r\n").items.empty());
  const JsonValue v = json_parse(R"([ 3 , "x", [false], {} ])");
  ASSERT_EQ(v.items.size(), 4u);
  EXPECT_EQ(v.items[0].number, 3.0);
  EXPECT_EQ(v.items[1].text, "x");
  ASSERT_EQ(v.items[2].items.size(), 1u);
  EXPECT_FALSE(v.items[2].items[0].bool_value);
  EXPECT_EQ(v.items[3].kind, Kind::Object);
}

TEST(JsonReader, FindAndStrOrOnlyAnswerForObjects) {
  const JsonValue obj = json_parse(R"({"s":"text","n":3,"o":{"s":"inner"}})");
  EXPECT_EQ(obj.str_or("s"), "text");
  // A member that exists but isn't a string gives the same empty result as an absent one, and the
  // s inside o is not searched for.
  EXPECT_EQ(obj.str_or("n"), "");
  EXPECT_EQ(obj.str_or("o"), "");
  EXPECT_EQ(obj.str_or("missing"), "");
  const JsonValue arr = json_parse(R"(["s"])");
  EXPECT_EQ(arr.find("s"), nullptr);
  EXPECT_EQ(arr.str_or("s"), "");
  EXPECT_EQ(json_parse("\"s\"").str_or("s"), "");
}

}  // namespace
}  // namespace relql
