/*
 * Tests query analysis against the shop schema at two levels. The first test compares the text
 * from analyze_to_json with whole expected documents, so key order and number formatting count as
 * much as the values. The others go through the C entry point relql_analyze, mostly by way of
 * call(), and examine its status (0 for success, 1 for a failed analysis, 2 for an output buffer
 * that is too small) together with what it left in both buffers. The error cases also pin the
 * order of the stages: null checks, schema loading, parsing, validation, then parameter binding.
 * The last test repeats calls from several threads and compares them with results taken beforehand
 * on one thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "query/analyze.h"
#include "query_analysis_fixtures.h"
#include "vaduz_u.h"

namespace relql {
namespace {

using relql_test::kShopSchema;

// The text starts with a quote because it closes the one opened before the rejected predicate in
// the expected warning. It is pasted into a JSON string as it stands, which works because it holds
// no double quote, backslash or control character; adding one would require the escaped form here.
const char kWarningTail[] =
    "' cannot be applied: a counterfactual must state one concrete world - `column = literal`, "
    "or a count bound like `COUNT(t.*) OVER (...) >= k` / EXISTS(t.*), joined by AND. IN, OR, "
    "and inequalities on plain columns describe a set of possible worlds, so the engine cannot "
    "build the context they imply.";

// Whole documents for representative queries over the shop schema.
TEST(Analyze, Documents) {
  // An empty params string means that no parameters were supplied, so parameter nodes remain in
  // the document. That differs from "{}", which supplies an object without names and makes a
  // referenced parameter an error.
  struct Case {
    std::string query;
    std::string params;
    std::string document;
  };
  // The adjacent raw strings join into one line of JSON, and where they are split has no meaning.
  // Each document carries the task type twice or more: inside "query" as derived from the query
  // alone, and then as settled with the schema. The two can differ, as customers.vip shows. JSON
  // has no infinity, so -1e999 overflows to minus infinity and is written as the string "-inf",
  // while the plan's target prints it without quotes.
  const Case kCases[] = {
      // A windowed count compared with zero: binary, probability output.
      {"PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
       "WHERE customers.age >= 18 RETURN PROBABILITY",
       "",
       R"({"query":{"explain":null,"target":{"kind":"cond","left":{"kind":"agg","func":"COUNT",)"
       R"("column":{"table":"orders","column":"*"},"filter":null,"window":{"start":0,"end":30,)"
       R"("unit":"days","horizons":1,"step":null,"top_k":null,"implied":false}},"op":"GT",)"
       R"("right":0,"right_expr":null},"entity_key":{"table":"customers",)"
       R"("column":"customer_id","inferred":false},"where":{"kind":"cond","left":{"kind":"col",)"
       R"("table":"customers","column":"age"},"op":"GE","right":18,"right_expr":null},)"
       R"("assuming":null,"as_of":null,"ablations":[],"ret":{"kind":"PROBABILITY"},)"
       R"("windows":{},"rank":null,"top_k":null,"num_forecasts":null,)"
       R"("task_type":"binary_classification"},"task_type":"binary_classification",)"
       R"("plan":{"target":"COUNT(orders.*) OVER (0, 30] days > 0",)"
       R"("task_type":"binary_classification","entity_table":"customers",)"
       R"("entity_pk":"customer_id","selector_all":true,"selector":[],"output":"probability",)"
       R"("windows":[{"table":"orders","time_column":"ordered_at","start":0,"end":30,)"
       R"("unit":"days","horizons":1,"step":null,"role":"target"}],"where_present":true,)"
       R"("assuming_present":false,"assuming":null,"as_of_source":"execution-anchor",)"
       R"("as_of_param":null,"ablations":[],"warnings":[]}})"},
      // A boolean column: the query alone says multiclass, the schema says
      // binary.  Bound floats: shortest round trip in the query, %g in the
      // plan's selector.
      {"PREDICT customers.vip WHERE customers.customer_id IN :ids AS OF :cutoff",
       R"({"ids":[3,1234567.5,"c"],"unused":{"x":1}})",
       R"({"query":{"explain":null,"target":{"kind":"col","table":"customers","column":"vip"},)"
       R"("entity_key":{"table":"customers","column":"customer_id","inferred":true},)"
       R"("where":{"kind":"cond","left":{"kind":"col","table":"customers",)"
       R"("column":"customer_id"},"op":"IN","right":[3,1234567.5,"c"],"right_expr":null},)"
       R"("assuming":null,"as_of":{"kind":"param","value":"cutoff"},"ablations":[],"ret":null,)"
       R"("windows":{},"rank":null,"top_k":null,"num_forecasts":null,)"
       R"("task_type":"multiclass_classification"},"task_type":"binary_classification",)"
       R"("plan":{"target":"customers.vip","task_type":"binary_classification",)"
       R"("entity_table":"customers","entity_pk":"customer_id","selector_all":false,)"
       R"("selector":["3","1.23457e+06","c"],"output":"probability","windows":[],)"
       R"("where_present":true,"assuming_present":false,"assuming":null,)"
       R"("as_of_source":"query-param","as_of_param":"cutoff","ablations":[],"warnings":[]}})"},
      // A forecast over a named window with an applicable counterfactual.
      {"EXPLAIN ANALYZE FORMAT JSON PREDICT SUM(orders.amount WHERE orders.status = 'paid') "
       "OVER w FROM customers AS c ASSUMING c.segment = 'a\"b' AND EXISTS(orders.*) "
       "ABLATE TABLE products "
       "WINDOW w AS (RANGE BETWEEN NOW AND 4 WEEKS FOLLOWING HORIZONS 4 STEP 1 WEEK)",
       "",
       R"({"query":{"explain":{"mode":"ANALYZE","format":"JSON"},"target":{"kind":"agg",)"
       R"("func":"SUM","column":{"table":"orders","column":"amount"},"filter":{"kind":"cond",)"
       R"("left":{"kind":"col","table":"orders","column":"status"},"op":"EQ","right":"paid",)"
       R"("right_expr":null},"window":{"start":0,"end":4,"unit":"weeks","horizons":4,"step":1,)"
       R"("top_k":null,"implied":false}},"entity_key":{"table":"customers",)"
       R"("column":"customer_id","inferred":false},"where":null,"assuming":{"kind":"logic",)"
       R"("op":"AND","left":{"kind":"cond","left":{"kind":"col","table":"customers",)"
       R"("column":"segment"},"op":"EQ","right":"a\"b","right_expr":null},"right":{"kind":"agg",)"
       R"("func":"EXISTS","column":{"table":"orders","column":"*"},"filter":null,)"
       R"("window":{"start":0,"end":"inf","unit":"days","horizons":1,"step":null,"top_k":null,)"
       R"("implied":true}}},"as_of":null,"ablations":[{"kind":"table","name":"products"}],)"
       R"("ret":null,"windows":{"w":{"start":0,"end":4,"unit":"weeks","horizons":4,"step":1,)"
       R"("top_k":null,"implied":false}},"rank":null,"top_k":null,"num_forecasts":4,)"
       R"("task_type":"forecasting"},"task_type":"forecasting",)"
       R"("plan":{"target":"SUM(orders.amount) OVER (0, 4] weeks HORIZONS 4",)"
       R"("task_type":"forecasting","entity_table":"customers","entity_pk":"customer_id",)"
       R"("selector_all":true,"selector":[],"output":"value-per-horizon","windows":[)"
       R"({"table":"orders","time_column":"ordered_at","start":0,"end":4,"unit":"weeks",)"
       R"("horizons":4,"step":1,"role":"target"},{"table":"orders","time_column":"ordered_at",)"
       R"("start":0,"end":"inf","unit":"days","horizons":1,"step":null,"role":"assuming"}],)"
       R"("where_present":false,"assuming_present":true,)"
       R"("assuming":"customers.segment := 'a\"b', EXISTS(orders.*) OVER (0, inf] days",)"
       R"("as_of_source":"execution-anchor","as_of_param":null,"ablations":["products"],)"
       R"("warnings":[]}})"},
      // An infinite parameter, a tab inside a string, and a counterfactual
      // that cannot be applied.
      {"PREDICT customers.age > :limit FROM customers WHERE customers.name = 'x\ty' "
       "ASSUMING customers.segment IN ('a', 'b')",
       R"({"limit":-1e999})",
       R"({"query":{"explain":null,"target":{"kind":"cond","left":{"kind":"col",)"
       R"("table":"customers","column":"age"},"op":"GT","right":"-inf","right_expr":null},)"
       R"("entity_key":{"table":"customers","column":"customer_id","inferred":false},)"
       R"("where":{"kind":"cond","left":{"kind":"col","table":"customers","column":"name"},)"
       R"("op":"EQ","right":"x\ty","right_expr":null},"assuming":{"kind":"cond",)"
       R"("left":{"kind":"col","table":"customers","column":"segment"},"op":"IN",)"
       R"("right":["a","b"],"right_expr":null},"as_of":null,"ablations":[],"ret":null,)"
       R"("windows":{},"rank":null,"top_k":null,"num_forecasts":null,)"
       R"("task_type":"binary_classification"},"task_type":"binary_classification",)"
       R"("plan":{"target":"customers.age > -inf","task_type":"binary_classification",)"
       R"("entity_table":"customers","entity_pk":"customer_id","selector_all":true,)"
       R"("selector":[],"output":"probability","windows":[],"where_present":true,)"
       R"("assuming_present":true,"assuming":null,"as_of_source":"execution-anchor",)"
       R"("as_of_param":null,"ablations":[],)"
       R"("warnings":["ASSUMING 'customers.segment IN ('a', 'b'))" +
           std::string(kWarningTail) + R"("]}})"},
      // Without parameters the parameter nodes stay in the query and plan.
      {"PREDICT customers.age > :min FROM customers WHERE customers.customer_id = :id", "",
       R"({"query":{"explain":null,"target":{"kind":"cond","left":{"kind":"col",)"
       R"("table":"customers","column":"age"},"op":"GT","right":null,)"
       R"("right_expr":{"kind":"param","name":"min"}},"entity_key":{"table":"customers",)"
       R"("column":"customer_id","inferred":false},"where":{"kind":"cond","left":{"kind":"col",)"
       R"("table":"customers","column":"customer_id"},"op":"EQ","right":null,)"
       R"("right_expr":{"kind":"param","name":"id"}},"assuming":null,"as_of":null,)"
       R"("ablations":[],"ret":null,"windows":{},"rank":null,"top_k":null,)"
       R"("num_forecasts":null,"task_type":"binary_classification"},)"
       R"("task_type":"binary_classification","plan":{"target":"customers.age > :min",)"
       R"("task_type":"binary_classification","entity_table":"customers",)"
       R"("entity_pk":"customer_id","selector_all":true,"selector":[],"output":"probability",)"
       R"("windows":[],"where_present":true,"assuming_present":false,"assuming":null,)"
       R"("as_of_source":"execution-anchor","as_of_param":null,"ablations":[],"warnings":[]}})"},
  };
  // An exception from analyze_to_json is not caught here, so it fails the test as a whole instead
  // of a single row.
  for (const Case& c : kCases) {
    // The rows have no name, so the query text identifies the failing one.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(analyze_to_json(c.query, kShopSchema, c.params), c.document);
  }
}

// Calls relql_analyze as a host does, with buffers of exact sizes.
struct Call {
  // Holds the returned status; out and err hold each buffer up to its first NUL, or the whole
  // buffer including its filler when nothing was written.
  int rc;
  std::string out;
  std::string err;
};

// The default sizes are large enough for the documents and messages used here, so a test passes
// its own sizes only when truncation is the point. A size of 0 also turns the matching pointer
// into null.
Call call(const char* query, const char* schema, const char* params, size_t out_len = 1 << 16,
          size_t err_len = 512) {
  // Each buffer gets one byte more than the callee is told about, and is filled with 'Z' so that
  // untouched memory can be recognised. If the callee filled its stated size without a terminator,
  // the spare 'Z' would show up at the end of the text and break the comparison. The spare byte
  // also keeps the vector non-empty for a size of 0.
  std::vector<char> out(out_len + 1, 'Z'), err(err_len + 1, 'Z');
  Call c;
  c.rc = relql_analyze(query, schema, params, out_len ? out.data() : nullptr, out_len,
                       err_len ? err.data() : nullptr, err_len);
  // An untouched buffer contains no NUL, so the scan has to be bounded by the vector's size. With
  // out_len 0 the result is the single filler byte "Z", not an empty string.
  c.out.assign(out.data(), strnlen(out.data(), out.size()));
  c.err.assign(err.data(), strnlen(err.data(), err.size()));
  return c;
}

// The part before the first colon tells a host which stage failed: "syntax" for the query,
// "schema" for the schema text, "invalid" for validation and binding. Rows with two faults at once
// fix which stage reports first; "PREDICT" with an empty schema, for example, must give the schema
// error although the query is incomplete too.
TEST(RelqlAnalyze, ErrorPrefixes) {
  const std::string schema = kShopSchema;
  struct Case {
    // The inputs are raw pointers rather than strings so that a row can pass null, which is
    // distinct from empty text: a null query gives "null query", an empty one "empty query".
    const char* query;
    const char* schema;
    const char* params;
    std::string err;
  };
  const Case kCases[] = {
      {nullptr, schema.c_str(), nullptr, "syntax: null query"},
      {"PREDICT customers.age", nullptr, nullptr, "schema: null schema"},
      // A null query is reported before a null schema.
      {nullptr, nullptr, nullptr, "syntax: null query"},
      {"", schema.c_str(), nullptr, "syntax: RelQL syntax error: empty query"},
      {"PREDICT", schema.c_str(), nullptr,
       "syntax: RelQL syntax error at position 7: expected a column or table name, found EOF: "
       "...PREDICT>>>"},
      // The schema is loaded before the query is parsed.
      {"PREDICT", "", nullptr, "schema: JSON at offset 0: unexpected end of input"},
      {"PREDICT customers.age", "[]", nullptr, "schema: schema JSON must be an object"},
      {"PREDICT customers.age", R"({"tables":[{}]})", nullptr, "schema: a table has no name"},
      {"PREDICT customers.height", schema.c_str(), nullptr,
       "invalid: unknown column 'height' on table 'customers'"},
      // Validation runs before binding.
      {"PREDICT customers.height > :x", schema.c_str(), "{}",
       "invalid: unknown column 'height' on table 'customers'"},
      {"PREDICT customers.age > :x", schema.c_str(), "[1]",
       "invalid: bind parameters must be a JSON object"},
      {"PREDICT customers.age > :x", schema.c_str(), "{",
       "invalid: bind parameters: JSON at offset 1: expected '\"'"},
      {"PREDICT customers.age > :x", schema.c_str(), R"({"y":1})",
       "invalid: query references bind parameter :x, which was not supplied "
       "(params given: y)"},
      // The lexer's range error is a plain standard exception: no prefix.
      {"PREDICT customers.age > 99999999999999999999", schema.c_str(), nullptr, "stoll"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query ? c.query : "(null)");
    const Call r = call(c.query, c.schema, c.params);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, c.err);
    // The output buffer is left untouched on failure.
    EXPECT_EQ(r.out.substr(0, 4), "ZZZZ");
  }
}

// Input nested 100000 deep must be refused by a depth limit, since a recursive parser without one
// could exhaust the stack. The expected offsets show exactly where the limit applies.
TEST(RelqlAnalyze, HostileJsonIsAnErrorNotACrash) {
  // The brackets at offsets 0 to 511 open 512 permitted levels, so the one at offset 512 is the
  // first to be refused.
  const std::string deep_schema = std::string(100000, '[');
  Call r = call("PREDICT customers.age", deep_schema.c_str(), nullptr);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "schema: JSON at offset 512: nesting deeper than 512 levels");

  // The prefix {"x": takes five bytes and its object already uses one level. That leaves 511
  // arrays, at offsets 5 to 515, and the bracket at offset 516 is refused.
  const std::string deep_params = R"({"x":)" + std::string(100000, '[');
  r = call("PREDICT customers.age > :x FROM customers", kShopSchema.c_str(), deep_params.c_str());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "invalid: bind parameters: JSON at offset 516: nesting deeper than 512 levels");

  // Nesting up to the limit binds as nested lists.
  const std::string at_limit =
      R"({"x":)" + std::string(511, '[') + "1" + std::string(511, ']') + "}";
  // Here the object and 511 arrays make exactly 512 levels, the deepest input that is accepted.
  r = call("PREDICT customers.age > :x FROM customers", kShopSchema.c_str(), at_limit.c_str(),
           1 << 16);
  EXPECT_EQ(r.rc, 0) << r.err;
  // Four opening brackets are enough to show that the value was bound as nested lists; the full
  // depth is not compared.
  EXPECT_NE(r.out.find(R"("right":[[[[)"), std::string::npos);
}

// Walks the output size down from an exact fit to nothing. The size counts the terminator, so a
// document of n characters needs n + 1 bytes.
TEST(RelqlAnalyze, OutputBufferContract) {
  const char* q = "PREDICT customers.age > :min FROM customers";
  // The C++ function supplies the reference text, which keeps the sizes below correct when the
  // document format changes.
  const std::string doc = analyze_to_json(q, kShopSchema, "");
  const size_t n = doc.size();

  Call r = call(q, kShopSchema.c_str(), nullptr, n + 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, doc);
  EXPECT_EQ(r.err.substr(0, 4), "ZZZZ");  // not touched on success

  // One byte short: the call returns 2 but still leaves the first n - 1 characters and a
  // terminator, so a truncated document is a valid C string though not valid JSON.
  r = call(q, kShopSchema.c_str(), nullptr, n);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out, doc.substr(0, n - 1));
  EXPECT_EQ(r.err, "output buffer too small for JSON AST");

  // A single byte has room for the terminator alone, hence the empty string.
  r = call(q, kShopSchema.c_str(), nullptr, 1);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "output buffer too small for JSON AST");

  // With no buffer at all there is nowhere to put a prefix, and the message is the shorter one
  // without "for JSON AST".
  r = call(q, kShopSchema.c_str(), nullptr, 0);
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, "output buffer too small");

  // Success with a null parameter pointer equals the empty parameter text.
  EXPECT_EQ(call(q, kShopSchema.c_str(), "").out, doc);
}

// Messages are cut to fit like the output is, but a cut message does not change the status: it
// stays 1.
TEST(RelqlAnalyze, ErrorBufferContract) {
  // Ten bytes hold nine characters and the terminator, and "invalid: " is exactly nine characters
  // long.
  Call r = call("PREDICT customers.height", kShopSchema.c_str(), nullptr, 1 << 16, 10);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "invalid: ");

  r = call("PREDICT customers.height", kShopSchema.c_str(), nullptr, 1 << 16, 1);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "");

  char out[8];
  // A caller may decline the message by passing null with size 0, and the status still reports the
  // failure.
  EXPECT_EQ(relql_analyze("PREDICT customers.height", kShopSchema.c_str(), nullptr, out, sizeof out,
                          nullptr, 0),
            1);
  // With both buffers absent, status 2 still tells a query that analyses correctly from one that
  // fails with 1.
  EXPECT_EQ(
      relql_analyze("PREDICT customers.age", kShopSchema.c_str(), nullptr, nullptr, 0, nullptr, 0),
      2);
  EXPECT_EQ(relql_analyze("PREDICT customers.age", kShopSchema.c_str(), nullptr, out, sizeof out,
                          nullptr, 0),
            2);
  // This looks at what the last call wrote: eight bytes hold the seven characters {"query and the
  // terminator.
  EXPECT_EQ(std::string(out), std::string("{\"query"));
}

// Mixes two valid queries with one naming an unknown column, so the success and error paths run at
// the same time and state shared between calls would show up as a wrong status or text.
TEST(RelqlAnalyze, ConcurrentCallsAgree) {
  const char* kQueries[] = {
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
      "WHERE customers.customer_id IN (1, 2)",
      "PREDICT customers.vip ASSUMING customers.segment = 'gold'",
      "PREDICT customers.nope",
  };
  // Filled before the threads start and only read afterwards, so it needs no lock.
  std::vector<Call> expected;
  for (const char* q : kQueries) expected.push_back(call(q, kShopSchema.c_str(), nullptr));
  // Each thread counts in its own element, which avoids both a lock and assertions inside the
  // threads.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Adding t staggers the threads: at i = 0 they take queries 0, 1, 2 and 0, so different
        // queries overlap.
        const size_t k = (t + i) % std::size(kQueries);
        const Call r = call(kQueries[k], kShopSchema.c_str(), nullptr);
        if (r.rc != expected[k].rc || r.out != expected[k].out || r.err != expected[k].err) {
          ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (std::thread& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace relql
