// The parsed-query JSON, byte for byte, and relql_parse's buffer contract as
// a host calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "query/ast.h"
#include "query/json_out.h"
#include "query/parser.h"
#include "vaduz_u.h"

namespace relql {
namespace {

// Compares full documents as strings, so key order, spacing and number spelling are part of the
// contract. A change that merely reorders keys fails here.
TEST(QueryJson, WholeDocuments) {
  struct Case {
    const char* query;
    const char* json;
  };
  // Without FROM, the population comes from the target's table and inferred is true. An alias is
  // replaced by its table, so c.age is printed under customers. A used named window is expanded in
  // place and also listed under windows, where a precedes w although w is declared first. Float
  // literals keep their written form, -1.50 and not -1.5, and repeated ABLATE TABLE entries stay
  // in the list.
  const Case kCases[] = {
      {"PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
       "WHERE customers.age >= 18 RETURN PROBABILITY",
       R"({"explain":null,"target":{"kind":"cond","left":{"kind":"agg","func":"COUNT","column":{"table":"orders","column":"*"},"filter":null,"window":{"start":0,"end":30,"unit":"days","horizons":1,"step":null,"top_k":null,"implied":false}},"op":"GT","right":0,"right_expr":null},"entity_key":{"table":"customers","column":null,"inferred":false},"where":{"kind":"cond","left":{"kind":"col","table":"customers","column":"age"},"op":"GE","right":18,"right_expr":null},"assuming":null,"as_of":null,"ablations":[],"ret":{"kind":"PROBABILITY"},"windows":{},"rank":null,"top_k":null,"num_forecasts":null,"task_type":"binary_classification"})"},
      {"PREDICT customers.churned",
       R"({"explain":null,"target":{"kind":"col","table":"customers","column":"churned"},"entity_key":{"table":"customers","column":null,"inferred":true},"where":null,"assuming":null,"as_of":null,"ablations":[],"ret":null,"windows":{},"rank":null,"top_k":null,"num_forecasts":null,"task_type":"multiclass_classification"})"},
      {"PREDICT LIST_DISTINCT(o.item) OVER (RANK TOP 5) FROM c AS OF :t",
       R"({"explain":null,"target":{"kind":"agg","func":"LIST_DISTINCT","column":{"table":"o","column":"item"},"filter":null,"window":{"start":0,"end":"inf","unit":"days","horizons":1,"step":null,"top_k":5,"implied":true}},"entity_key":{"table":"c","column":null,"inferred":false},"where":null,"assuming":null,"as_of":{"kind":"param","value":"t"},"ablations":[],"ret":null,"windows":{},"rank":"RANK","top_k":5,"num_forecasts":null,"task_type":"multilabel_ranking"})"},
      {"EXPLAIN CONTEXT FORMAT JSON PREDICT SUM(o.amount WHERE o.status IN "
       "('paid', -1.50, NULL) AND NOT o.refund) OVER w FROM customers c "
       "WHERE c.signup >= 2024-01-01 AND CASE WHEN c.age > 60 THEN 1 ELSE "
       "COALESCE(c.score, :d) END < 3 ASSUMING c.plan = 'pro' AS OF "
       "2024-06-30 ABLATE TABLE events RETURN EXPECTED VALUE WINDOW w AS "
       "(RANGE BETWEEN NOW AND 4 WEEKS FOLLOWING HORIZONS 3 STEP 2 WEEKS) "
       "WINDOW a AS (UNBOUNDED PRECEDING)",
       R"({"explain":{"mode":"CONTEXT","format":"JSON"},"target":{"kind":"agg","func":"SUM","column":{"table":"o","column":"amount"},"filter":{"kind":"logic","op":"AND","left":{"kind":"cond","left":{"kind":"col","table":"o","column":"status"},"op":"IN","right":["paid",-1.50,null],"right_expr":null},"right":{"kind":"not","expr":{"kind":"col","table":"o","column":"refund"}}},"window":{"start":0,"end":4,"unit":"weeks","horizons":3,"step":2,"top_k":null,"implied":false}},"entity_key":{"table":"customers","column":null,"inferred":false},"where":{"kind":"logic","op":"AND","left":{"kind":"cond","left":{"kind":"col","table":"customers","column":"signup"},"op":"GE","right":{"date":"2024-01-01"},"right_expr":null},"right":{"kind":"cond","left":{"kind":"case","whens":[{"cond":{"kind":"cond","left":{"kind":"col","table":"customers","column":"age"},"op":"GT","right":60,"right_expr":null},"then":{"kind":"lit","value":1}}],"else":{"kind":"func","name":"COALESCE","args":[{"kind":"col","table":"customers","column":"score"},{"kind":"param","name":"d"}]}},"op":"LT","right":3,"right_expr":null}},"assuming":{"kind":"cond","left":{"kind":"col","table":"customers","column":"plan"},"op":"EQ","right":"pro","right_expr":null},"as_of":{"kind":"date","value":"2024-06-30"},"ablations":[{"kind":"table","name":"events"}],"ret":{"kind":"EXPECTED_VALUE"},"windows":{"a":{"start":"-inf","end":0,"unit":"days","horizons":1,"step":null,"top_k":null,"implied":false},"w":{"start":0,"end":4,"unit":"weeks","horizons":3,"step":2,"top_k":null,"implied":false}},"rank":null,"top_k":null,"num_forecasts":3,"task_type":"forecasting"})"},
      {"EXPLAIN PREDICT t.x * 2.50 - -2.50 CLASSIFY FROM t AS OF NOW "
       "ABLATE TABLE a ABLATE TABLE a",
       R"({"explain":{"mode":"PLAN","format":"TEXT"},"target":{"kind":"arith","op":"-","left":{"kind":"arith","op":"*","left":{"kind":"col","table":"t","column":"x"},"right":{"kind":"lit","value":2.50}},"right":{"kind":"lit","value":-2.50}},"entity_key":{"table":"t","column":null,"inferred":false},"where":null,"assuming":null,"as_of":{"kind":"now","value":null},"ablations":[{"kind":"table","name":"a"},{"kind":"table","name":"a"}],"ret":null,"windows":{},"rank":"CLASSIFY","top_k":null,"num_forecasts":null,"task_type":"multiclass_classification"})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(parse_to_json(c.query), c.json) << c.query;
  }
}

// Isolates the frame: the spec is wrapped in a fixed query and just the window of its aggregate is
// written. The temporary returned by parse lives until the end of the full expression, so the
// window reference stays valid while emitWindow reads it.
std::string target_window(const std::string& spec) {
  std::string out;
  emitWindow(out, parse("PREDICT SUM(o.x) OVER (" + spec + ") FROM t").target->window);
  return out;
}

TEST(QueryJson, Windows) {
  struct Case {
    const char* spec;
    const char* json;
  };
  // A frame is written in one unit. With months on one side and a year on the other, the year
  // becomes 12 months, and a preceding bound is negative, hence -18 and 12. Unbounded edges are
  // strings because JSON has no infinite number. One week is 604800 seconds, so the largest week
  // count leaves the int64 range once it is scaled to seconds.
  const Case kCases[] = {
      // The step is truncated to an integer: 30 minutes is 0.5 hours.
      {"12 HOURS FOLLOWING HORIZONS 2 STEP 30 MINUTES",
       R"({"start":0,"end":12,"unit":"hours","horizons":2,"step":0,"top_k":null,"implied":false})"},
      // An implicit step is not shown.
      {"90 MINUTES FOLLOWING HORIZONS 4",
       R"({"start":0,"end":90,"unit":"minutes","horizons":4,"step":null,"top_k":null,"implied":false})"},
      {"RANGE BETWEEN 18 MONTHS PRECEDING AND 1 YEAR FOLLOWING RANK TOP 2",
       R"({"start":-18,"end":12,"unit":"months","horizons":1,"step":null,"top_k":2,"implied":false})"},
      {"RANGE BETWEEN 1 MONTH PRECEDING AND 1 YEAR FOLLOWING HORIZONS 2 STEP 1 MONTH",
       R"({"start":-1,"end":12,"unit":"months","horizons":2,"step":1,"top_k":null,"implied":false})"},
      // Bounds beyond the int64 range saturate instead of overflowing.
      {"RANGE BETWEEN 9223372036854775807 WEEKS PRECEDING AND 9223372036854775807 SECONDS FOLLOWING",
       R"({"start":-9223372036854775808,"end":9223372036854775807,"unit":"seconds","horizons":1,"step":null,"top_k":null,"implied":false})"},
      {"1 SECOND FOLLOWING HORIZONS 2 STEP 9223372036854775807 WEEKS",
       R"({"start":0,"end":1,"unit":"seconds","horizons":2,"step":9223372036854775807,"top_k":null,"implied":false})"},
      {"RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
       R"({"start":"-inf","end":"inf","unit":"days","horizons":1,"step":null,"top_k":null,"implied":false})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(target_window(c.spec), c.json) << c.spec;
  }
}

TEST(QueryJson, StringEscaping) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case kCases[] = {
      {"a\tb\"c", R"("a\tb\"c")"},
      {std::string("x\x01y\0z", 5), R"("x\u0001y\u0000z")"},
      {"\b\f\n\r\x1f\\", R"("\b\f\n\r\u001f\\")"},
      {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""},  // DEL and UTF-8 pass through
      {"", R"("")"},
  };
  for (const Case& c : kCases) {
    std::string out;
    emitJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // From query text: a string literal holding a tab, a quote and a byte 1.
  std::string json = parse_to_json("PREDICT t.x = 'a\tb''c\x01' ");
  // The doubled quote is one apostrophe by the time it reaches the JSON, where it needs no escape.
  // Searching for the member alone keeps this check independent of the rest of the document.
  EXPECT_NE(json.find(R"("right":"a\tb'c\u0001")"), std::string::npos) << json;
}

TEST(QueryJson, Literals) {
  struct Case {
    Lit lit;
    const char* json;
  };
  // Fills the scalar fields and leaves items at its default, so a list has to add its elements
  // afterwards.
  auto make = [](LitKind kind, int64_t i, double f, const char* text) {
    Lit l;
    l.kind = kind;
    l.int_value = i;
    l.float_value = f;
    l.text = text;
    return l;
  };
  Lit list = make(LitKind::List, 0, 0, "");
  // The items show that a list writes its elements by the same rules as single literals: the date
  // becomes an object and the zeroed Bool becomes false.
  list.items = {make(LitKind::Int, -3, 0, ""), make(LitKind::Date, 0, 0, "2024-01-01"),
                make(LitKind::Bool, 0, 0, "")};
  // A Float with text is printed as that text, so 2.50 keeps its zero; with empty text the number
  // itself is formatted, giving 0.1 or 1e+19. Infinities turn into strings. The lowest int64 is a
  // case of its own because its magnitude has no positive int64 counterpart, so negating it before
  // printing would overflow.
  const Case kCases[] = {
      {make(LitKind::Int, std::numeric_limits<int64_t>::min(), 0, ""), "-9223372036854775808"},
      {make(LitKind::Float, 0, 2.5, "2.50"), "2.50"},
      // Values bound from parameters carry no spelling.
      {make(LitKind::Float, 0, 0.1, ""), "0.1"},
      {make(LitKind::Float, 0, 1e19, ""), "1e+19"},
      {make(LitKind::Float, 0, std::numeric_limits<double>::infinity(), ""), R"("inf")"},
      {make(LitKind::Float, 0, -std::numeric_limits<double>::infinity(), ""), R"("-inf")"},
      {make(LitKind::String, 0, 0, "O'Brien"), R"("O'Brien")"},
      {make(LitKind::Date, 0, 0, "2024-01-31 10:00:00"), R"({"date":"2024-01-31 10:00:00"})"},
      {make(LitKind::Null, 0, 0, ""), "null"},
      {list, R"([-3,{"date":"2024-01-01"},false])"},
  };
  for (const Case& c : kCases) {
    std::string out;
    emitLit(out, c.lit);
    EXPECT_EQ(out, c.json);
  }
}

// relql_parse as a host calls it: plain buffers of exact sizes.
TEST(QueryJson, RelqlParseBuffers) {
  const char* query = "PREDICT customers.churned";
  const std::string json = parse_to_json(query);
  const size_t n = json.size();

  {  // exact fit: the JSON and its NUL; err untouched
    // The '#' fill makes the terminator visible: if the NUL at index n were absent, the string
    // read back below would carry an extra '#' and differ from json.
    std::string out(n + 1, '#');
    char err[8] = "keep";
    EXPECT_EQ(relql_parse(query, out.data(), n + 1, err, sizeof err), 0);
    EXPECT_EQ(std::string(out.c_str()), json);
    EXPECT_STREQ(err, "keep");
  }
  {  // one byte short: all but the last byte of the JSON
    std::string out(n, '#');
    char err[64];
    EXPECT_EQ(relql_parse(query, out.data(), n, err, sizeof err), 2);
    // The last of the n bytes goes to the NUL, which leaves n - 1 for the JSON. A buffer that is
    // too small therefore still holds a terminated prefix, and the return code 2 marks it as cut.
    EXPECT_EQ(std::string(out.c_str()), json.substr(0, n - 1));
    EXPECT_STREQ(err, "output buffer too small for JSON AST");
  }
  {  // the message is cut to the error buffer
    char out[1];
    char err[7];
    // A one-byte buffer has room for the NUL alone. The seven-byte err gets six characters of the
    // message and its own NUL.
    EXPECT_EQ(relql_parse(query, out, sizeof out, err, sizeof err), 2);
    EXPECT_EQ(out[0], '\0');
    EXPECT_STREQ(err, "output");
  }
  {  // no output buffer at all
    char err[64];
    // A null pointer counts as no buffer even with a size of 100, and its message is shorter than
    // the one for a cut result.
    EXPECT_EQ(relql_parse(query, nullptr, 100, err, sizeof err), 2);
    EXPECT_STREQ(err, "output buffer too small");
    char out[4] = "abc";
    EXPECT_EQ(relql_parse(query, out, 0, err, sizeof err), 2);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(relql_parse(query, out, 0, nullptr, 0), 2);
  }

  struct Failure {
    const char* query;
    const char* message;
  };
  // Code 1 is for queries that fail before there is JSON to copy. A syntax error carries its own
  // prefix, while an integer too large for int64 surfaces as the text of the standard library's
  // exception. The parenthesis row is reported at 208: 8 bytes for PREDICT and its space, then 200
  // nested levels.
  const Failure kFailures[] = {
      {nullptr, "null query"},
      {"", "RelQL syntax error: empty query"},
      {"\v", "RelQL syntax error: empty query"},
      {"PREDICT x WHERE", "RelQL syntax error at position 15: expected a column or table name, found EOF: ...CT x WHERE>>>"},
      {"PREDICT t.x = 99999999999999999999", "stoll"},
      {"PREDICT (((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "(((((((",
       "RelQL syntax error at position 208: expression nested too deeply: ...((((((((((>>>((((("},
  };
  for (const Failure& f : kFailures) {
    // The marker text shows that a failed parse leaves the output buffer alone, unlike the
    // too-small case, which writes a prefix.
    char out[16] = "untouched";
    char err[256];
    EXPECT_EQ(relql_parse(f.query, out, sizeof out, err, sizeof err), 1);
    EXPECT_STREQ(err, f.message);
    EXPECT_STREQ(out, "untouched");
    // A missing or empty error buffer is not written and not an error.
    EXPECT_EQ(relql_parse(f.query, out, sizeof out, nullptr, 64), 1);
    EXPECT_EQ(relql_parse(f.query, out, sizeof out, err, 0), 1);
  }
}

}  // namespace
}  // namespace relql
