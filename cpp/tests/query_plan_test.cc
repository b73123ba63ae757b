/*
 * Checks how a query becomes a logical plan and how that plan is written as JSON. Most tests send
 * query text through parsing, validation against one shared schema, parameter binding and
 * planning, in that order, then compare plan fields with expected strings. A few leave out
 * validation or binding to pin down what the planner or the key check does without them. The JSON
 * tests fill a plan by hand instead, so they depend on no query syntax. Small helpers flatten
 * selectors and windows into single strings, which makes a failed table case readable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "query/bind.h"
#include "query/parser.h"
#include "query/plan.h"
#include "query/render.h"
#include "query/validate.h"
#include "query_analysis_fixtures.h"

namespace relql {
namespace {

// The function-local static parses the schema on the first call and keeps it for the life of the
// process, so the returned reference stays valid and the tests share one instance.
const Schema& shop() {
  static const Schema s = schema_from_json(relql_test::kShopSchema);
  return s;
}

// The planner's input as the analysis pipeline builds it.
LogicalPlan plan_of(const std::string& query, const std::string& params = "") {
  // The nesting fixes the order: names are validated first, then parameters are substituted, then
  // the plan is built. Empty params leave parameters unbound, which differs from passing "{}", an
  // object that has no entries.
  return build_logical_plan(bind_params(validate(parse(query), shop()), params), shop());
}

// The separator goes before each element except the first, so an empty first element shows as a
// leading bar: {"", "2024-01-02"} gives "|2024-01-02". An empty list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s;
}

TEST(Plan, WherePinsThePopulation) {
  struct Case {
    std::string where;
    std::string params;
    // True means that no pin was found and the whole population stays selected. False with an
    // empty selector is a different result: the pins matched nobody.
    bool selector_all;
    std::string selector;
  };
  // Pins joined by AND intersect in the order of the first list, so (1, 2, 3) with (2, 3, 4)
  // leaves 2|3, and duplicates in that first list survive, as in 1|1. A pin under OR or NOT does
  // not count, nor does an inequality or a comparison with another column. Written numbers keep
  // their text (-2.50), while a bound 123456.7 comes out with six significant digits as 123457.
  const Case kCases[] = {
      {"", "", true, ""},
      {"WHERE customers.customer_id = 7 AND customers.age > 30", "", false, "7"},
      {"WHERE customers.age > 30 AND customers.customer_id = 7", "", false, "7"},
      {"WHERE customers.customer_id IN (1, 2, 3)", "", false, "1|2|3"},
      {"WHERE customers.customer_id IN (1, 2, 3) AND customers.customer_id IN (2, 3, 4)", "", false,
       "2|3"},
      {"WHERE customers.customer_id IN (1, 2) AND customers.customer_id IN (3, 4)", "", false, ""},
      {"WHERE customers.customer_id IN (1, 1, 2) AND customers.customer_id = 1", "", false, "1|1"},
      {"WHERE customers.customer_id = 'C-9'", "", false, "C-9"},
      {"WHERE customers.customer_id = TRUE", "", false, "True"},
      {"WHERE customers.customer_id = -2.50", "", false, "-2.50"},
      {"WHERE customers.customer_id IN (NULL, 2024-01-02)", "", false, "|2024-01-02"},
      {"WHERE customers.customer_id = 1 OR customers.customer_id = 2", "", true, ""},
      {"WHERE customers.customer_id NOT IN (1, 2)", "", true, ""},
      {"WHERE customers.customer_id != 1", "", true, ""},
      {"WHERE customers.customer_id >= 1", "", true, ""},
      {"WHERE customers.customer_id = customers.age", "", true, ""},
      {"WHERE orders.order_id = 1", "", true, ""},
      {"WHERE customers.age > 1 AND (customers.customer_id = 7 OR customers.customer_id = 8)", "",
       true, ""},
      {"WHERE NOT customers.customer_id = 7", "", true, ""},
      // A FROM alias is resolved before planning.
      {"WHERE c.customer_id = 3", "", false, "3"},
      // Parameters pin once bound, exactly like written values.
      {"WHERE customers.customer_id IN :ids", R"({"ids":[5,"x",true]})", false, "5|x|True"},
      {"WHERE customers.customer_id IN :ids", R"({"ids":5})", false, ""},
      {"WHERE customers.customer_id = :id", R"({"id":0.1})", false, "0.1"},
      {"WHERE customers.customer_id = :id", R"({"id":123456.7})", false, "123457"},
      // Unbound parameters do not pin.
      {"WHERE customers.customer_id IN :ids", "", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    // The alias c is declared in every case, and the cases that spell out customers must resolve
    // just as well beside it.
    const LogicalPlan p = plan_of("PREDICT customers.age FROM customers c " + c.where, c.params);
    EXPECT_EQ(p.selector_all, c.selector_all);
    EXPECT_EQ(joined(p.selector), c.selector);
    // This flag follows the presence of the clause, not whether it pins: "customers.customer_id !=
    // 1" sets it while selector_all stays true.
    EXPECT_EQ(p.where_present, !c.where.empty());
  }
}

// A condition is pure when its AND tree, however nested, holds nothing but key pins. One extra
// condition on either side, such as age > 3, makes the whole false even though the key is still
// pinned.
TEST(Plan, PurePin) {
  struct Case {
    std::string where;
    bool pure;
  };
  const Case kCases[] = {
      {"customers.customer_id = 1", true},
      {"customers.customer_id IN (1, 2)", true},
      {"customers.customer_id = 1 AND customers.customer_id IN (2)", true},
      {"(customers.customer_id = 1 AND customers.customer_id = 2) AND customers.customer_id = 3",
       true},
      {"customers.customer_id = 1 AND customers.age > 3", false},
      {"customers.age > 3 AND customers.customer_id = 1", false},
      {"customers.customer_id = 1 OR customers.customer_id = 2", false},
      {"customers.age = 1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    // Parsing alone is enough here, because the table and key names are passed to the check as
    // arguments rather than taken from the schema.
    const ParsedQuery q = parse("PREDICT customers.age FROM customers WHERE " + c.where);
    EXPECT_EQ(pure_pin(q.where, "customers", "customer_id"), c.pure);
  }
  // A null expression counts as not pure, so callers can pass an absent condition without testing
  // it first.
  EXPECT_FALSE(pure_pin(nullptr, "customers", "customer_id"));
}

// Starts with the quote that closes the expression text, since the tests put "ASSUMING '" and the
// expression in front. The pieces are joined by the compiler, so the space at the end of each one
// is part of the expected message.
const char kWarningTail[] =
    "' cannot be applied: a counterfactual must state one concrete world - `column = literal`, "
    "or a count bound like `COUNT(t.*) OVER (...) >= k` / EXISTS(t.*), joined by AND. IN, OR, "
    "and inequalities on plain columns describe a set of possible worlds, so the engine cannot "
    "build the context they imply.";

TEST(Plan, AssumingDescribesOneConcreteWorld) {
  struct Case {
    std::string assuming;
    std::string params;
    std::string applied;  // empty: not applicable
  };
  // A column equality becomes an assignment with :=, and a bound on COUNT or EXISTS keeps its
  // comparison. Without OVER the window runs from 0 to infinity, shown as (0, inf] days. Quotes
  // inside a string are not doubled again in the output. One unusable part voids the whole clause:
  // vip = TRUE AND age > 3 yields no description at all, not just the vip half.
  const Case kCases[] = {
      {"customers.segment = 'gold' AND COUNT(orders.*) OVER (30 DAYS FOLLOWING) >= 2", "",
       "customers.segment := 'gold', COUNT(orders.*) OVER (0, 30] days >= 2"},
      {"customers.name = 'O''Brien'", "", "customers.name := 'O'Brien'"},
      {"customers.vip = TRUE AND customers.age = 2.50 AND customers.segment = NULL", "",
       "customers.vip := True, customers.age := 2.50, customers.segment := None"},
      {"customers.age = :a", R"({"a":0.25})", "customers.age := 0.25"},
      {"customers.signup_date = :d", R"({"d":{"__date__":"2024-05-01"}})",
       "customers.signup_date := '2024-05-01'"},
      {"EXISTS(orders.*)", "", "EXISTS(orders.*) OVER (0, inf] days"},
      {"NOT EXISTS(orders.*) OVER (7 DAYS FOLLOWING)", "",
       "NOT (EXISTS(orders.*) OVER (0, 7] days)"},
      {"COUNT(orders.*) < 1.5", "", "COUNT(orders.*) OVER (0, inf] days < 1.5"},
      {"EXISTS(orders.*) = 1", "", "EXISTS(orders.*) OVER (0, inf] days = 1"},
      {"COUNT(orders.*) != 1", "", ""},
      {"COUNT(orders.*) > customers.age", "", ""},
      {"COUNT(orders.*) = 'x'", "", ""},
      {"SUM(orders.amount) > 3", "", ""},
      {"COUNT(orders.*)", "", ""},
      {"NOT COUNT(orders.*) > 1", "", ""},
      {"customers.segment IN ('a', 'b')", "", ""},
      {"customers.segment NOT IN ('a')", "", ""},
      {"customers.age > 30", "", ""},
      {"customers.age = customers.customer_id", "", ""},
      {"customers.segment = :s", R"({"s":["a","b"]})", ""},
      {"customers.vip = TRUE OR customers.age = 3", "", ""},
      {"customers.vip = TRUE AND customers.age > 3", "", ""},
      {"customers.age + 1 = 3", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.assuming);
    // The steps are spelled out instead of calling plan_of because the bound query is needed again
    // below, to render the expression that the warning quotes.
    const ParsedQuery q = bind_params(
        validate(parse("PREDICT customers.age FROM customers ASSUMING " + c.assuming), shop()),
        c.params);
    const LogicalPlan p = build_logical_plan(q, shop());
    EXPECT_TRUE(p.assuming_present);
    EXPECT_EQ(p.assuming_applicable, !c.applied.empty());
    EXPECT_EQ(p.assuming, c.applied);
    if (c.applied.empty()) {
      // The fatal form stops the test before warnings[0] is read from an empty list. It also ends
      // the loop, so later cases do not run after such a failure.
      ASSERT_EQ(p.warnings.size(), 1u);
      EXPECT_EQ(p.warnings[0], "ASSUMING '" + expr_to_string(*q.assuming) + kWarningTail);
    } else {
      EXPECT_TRUE(p.warnings.empty());
    }
  }
}

// The table test builds its expected warning with expr_to_string, so a change in that rendering
// would move both sides together. Here the expression is written out literally, which catches such
// a change.
TEST(Plan, AssumingWarningGolden) {
  const LogicalPlan p =
      plan_of("PREDICT customers.age FROM customers ASSUMING customers.segment IN ('a', 'b')");
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0], std::string("ASSUMING 'customers.segment IN ('a', 'b')") + kWarningTail);
}

// Packs a window into one line, for example "orders ordered_at 0 30 days h3 step 7 target". A dash
// stands for an empty time column. The step value is shown only when has_step is set, so a carried
// but unflagged step reads as nostep.
std::string describe(const PlanWindow& w) {
  return w.table + " " + (w.time_column.empty() ? "-" : w.time_column) + " " + num_str(w.start) +
         " " + num_str(w.end) + " " + w.unit + " h" + std::to_string(w.horizons) +
         (w.has_step ? " step " + num_str(w.step) : " nostep") + " " + w.role;
}

TEST(Plan, WindowsInClauseOrderWithFiltersAfterTheirAggregation) {
  const LogicalPlan p = plan_of(
      "PREDICT COUNT(orders.* WHERE EXISTS(orders.*) OVER (7 DAYS FOLLOWING)) "
      "OVER (30 DAYS FOLLOWING HORIZONS 3 STEP 1 WEEK) FROM customers "
      "WHERE SUM(products.price) > 0 "
      "AND COUNT(orders.* WHERE EXISTS(orders.*)) "
      "OVER (RANGE BETWEEN 2 WEEKS PRECEDING AND 3 DAYS PRECEDING) > 1 "
      "ASSUMING COUNT(orders.*) OVER (12 HOURS FOLLOWING) >= 1");
  // Target windows come first, then WHERE, then ASSUMING. The 1 WEEK step is expressed in the
  // window's own unit, giving 7 days, and 2 WEEKS PRECEDING to 3 DAYS PRECEDING becomes -14 to -3
  // days, while 12 HOURS stays in hours. With no OVER, the SUM in WHERE looks back over all
  // history, from -inf to 0.
  const std::vector<std::string> kExpected = {
      "orders ordered_at 0 30 days h3 step 7 target",
      "orders ordered_at 0 7 days h1 nostep target",
      "products - -inf 0 days h1 nostep where",
      "orders ordered_at -14 -3 days h1 nostep where",
      "orders ordered_at 0 12 hours h1 nostep assuming",
  };
  // Equal sizes must hold before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(p.windows.size(), kExpected.size());
  for (size_t i = 0; i < kExpected.size(); ++i) EXPECT_EQ(describe(p.windows[i]), kExpected[i]);

  // An implicit step is carried but not flagged.
  const LogicalPlan f =
      plan_of("PREDICT SUM(orders.amount) OVER (7 DAYS FOLLOWING HORIZONS 4) FROM customers");
  ASSERT_EQ(f.windows.size(), 1u);
  EXPECT_EQ(describe(f.windows[0]), "orders ordered_at 0 7 days h4 nostep target");
  // The step equals the 7 day length of the window. It needs its own check because describe prints
  // nostep here and hides the value.
  EXPECT_EQ(f.windows[0].step, 7.0);
}

TEST(Plan, PlansUnvalidatedQueriesWithoutComplaint) {
  ParsedQuery q = parse("PREDICT COUNT(shops.*) OVER (5 DAYS FOLLOWING) FROM nowhere");
  // Overwrites the parsed unit with an out-of-range number. The plan is still expected to say days
  // and to leave the bounds at 0 and 5.
  q.target->window.unit = static_cast<TimeUnit>(42);
  const LogicalPlan p = build_logical_plan(q, shop());
  ASSERT_EQ(p.windows.size(), 1u);
  // A table the schema does not know yields no time column, hence the dash, and an unknown entity
  // table likewise leaves the key name empty instead of failing.
  EXPECT_EQ(describe(p.windows[0]), "shops - 0 5 days h1 nostep target");
  EXPECT_EQ(p.entity_table, "nowhere");
  EXPECT_EQ(p.entity_pk, "");
}

TEST(Plan, HeaderFields) {
  const LogicalPlan p = plan_of(
      "PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) FROM customers "
      "ABLATE TABLE orders ABLATE TABLE products ABLATE TABLE orders");
  EXPECT_EQ(p.target, "SUM(orders.amount) OVER (0, 30] days");
  EXPECT_EQ(p.task_type, TaskType::Regression);
  EXPECT_EQ(p.entity_table, "customers");
  EXPECT_EQ(p.entity_pk, "customer_id");
  // Ablations keep their written order and repeats; they are a list, not a set.
  EXPECT_EQ(joined(p.ablations), "orders|products|orders");
  EXPECT_FALSE(p.where_present);
  EXPECT_FALSE(p.assuming_present);
  EXPECT_FALSE(p.assuming_applicable);
  EXPECT_TRUE(p.warnings.empty());
}

TEST(Plan, AsOfSource) {
  struct Case {
    std::string clause;
    std::string source;
    std::string param;
  };
  // A missing clause and NOW give the same source. Both a date and a date with a time count as
  // query-date, and a parameter is recorded by its name without the colon.
  const Case kCases[] = {
      {"", "execution-anchor", ""},
      {"AS OF NOW", "execution-anchor", ""},
      {"AS OF 2024-01-31", "query-date", ""},
      {"AS OF 2024-01-31 12:00:00", "query-date", ""},
      {"AS OF :cutoff", "query-param", "cutoff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.clause);
    // An AS OF parameter is never looked up, so binding an object without it
    // succeeds.
    const LogicalPlan p = plan_of("PREDICT customers.age FROM customers " + c.clause, "{}");
    EXPECT_EQ(p.as_of_source, c.source);
    EXPECT_EQ(p.as_of_param, c.param);
  }
}

TEST(Plan, OutputKind) {
  struct Case {
    std::string query;
    std::string output;
  };
  // Without RETURN the output follows from the task, and HORIZONS 4 turns a plain value into
  // value-per-horizon. With RETURN the requested form is written in lower case with an underscore,
  // as in expected_value, so the two spellings must not be unified.
  const Case kCases[] = {
      {"PREDICT customers.age", "value"},
      {"PREDICT customers.vip", "probability"},
      {"PREDICT customers.segment", "class"},
      {"PREDICT LIST_DISTINCT(orders.status) FROM customers", "ranked"},
      {"PREDICT SUM(orders.amount) OVER (7 DAYS FOLLOWING HORIZONS 4) FROM customers",
       "value-per-horizon"},
      {"PREDICT customers.age RETURN EXPECTED VALUE", "expected_value"},
      {"PREDICT customers.vip RETURN PROBABILITY", "probability"},
      {"PREDICT customers.vip RETURN CLASS", "class"},
      {"PREDICT customers.segment RETURN DISTRIBUTION", "distribution"},
      {"PREDICT customers.segment RETURN MULTICLASS", "multiclass"},
      {"PREDICT ARRAY_AGG(orders.status) FROM customers RETURN MULTILABEL", "multilabel"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(plan_of(c.query).output, c.output);
  }
  // RETURN decides whatever the task.
  EXPECT_EQ(build_logical_plan(parse("PREDICT customers.age RETURN MULTILABEL"), shop()).output,
            "multilabel");
}

// Fixes the defaults of a fresh plan: everything selected and a regression task. An empty
// as_of_param and an inapplicable assumption become null, while the other empty strings stay "".
TEST(PlanJson, EmptyPlan) {
  LogicalPlan p;
  EXPECT_EQ(plan_to_json(p),
            R"({"target":"","task_type":"regression","entity_table":"","entity_pk":"",)"
            R"("selector_all":true,"selector":[],"output":"","windows":[],)"
            R"("where_present":false,"assuming_present":false,"assuming":null,)"
            R"("as_of_source":"","as_of_param":null,"ablations":[],"warnings":[]})");
}

TEST(PlanJson, FullPlanWithEscapesAndInfiniteBounds) {
  LogicalPlan p;
  p.target = "a\tb\"c\\d\x1f\b\f\n\r\xc3\xa9";
  p.task_type = TaskType::Forecasting;
  p.entity_table = "customers";
  p.entity_pk = "customer_id";
  p.selector_all = false;
  p.selector = {"1", "x\"y"};
  p.output = "value-per-horizon";
  p.windows.push_back({"orders", "ordered_at", 0, 30, "days", 3, true, 7.5, "target"});
  // The step of 12 must not appear, because has_step is false and the output is null. The empty
  // time column also becomes null, and the infinite start is written as the string "-inf", since
  // JSON has no number for it.
  p.windows.push_back({"products", "", -INFINITY, 0, "days", 2, false, 12, "where"});
  p.windows.push_back({"orders", "ts", 0, INFINITY, "hours", 1, true, -INFINITY, "assuming"});
  // A NaN step is written as null even though has_step is true, unlike the infinite step above it,
  // which becomes a string. The bounds check a small fraction and an exponent, 0.1 and 1e+20.
  p.windows.push_back({"orders", "ts", 0.1, 1e20, "weeks", 1, true, NAN, "assuming"});
  p.where_present = true;
  p.assuming_present = true;
  p.assuming_applicable = true;
  p.assuming = "customers.name := 'x'";
  p.as_of_source = "query-param";
  p.as_of_param = "cutoff";
  p.ablations = {"orders"};
  p.warnings = {"w1", "w2"};
  // The comparison is exact, so key order and the absence of spaces matter. The UTF-8 bytes sit in
  // an ordinary literal between the raw ones, because a raw literal would keep \xc3 as four
  // characters.
  EXPECT_EQ(
      plan_to_json(p),
      R"({"target":"a\tb\"c\\d\u001f\u0008\u000c\n\r)"
      "\xc3\xa9"
      R"(","task_type":"forecasting","entity_table":"customers","entity_pk":"customer_id",)"
      R"("selector_all":false,"selector":["1","x\"y"],"output":"value-per-horizon","windows":[)"
      R"({"table":"orders","time_column":"ordered_at","start":0,"end":30,"unit":"days",)"
      R"("horizons":3,"step":7.5,"role":"target"},)"
      R"({"table":"products","time_column":null,"start":"-inf","end":0,"unit":"days",)"
      R"("horizons":2,"step":null,"role":"where"},)"
      R"({"table":"orders","time_column":"ts","start":0,"end":"inf","unit":"hours",)"
      R"("horizons":1,"step":"-inf","role":"assuming"},)"
      R"({"table":"orders","time_column":"ts","start":0.1,"end":1e+20,"unit":"weeks",)"
      R"("horizons":1,"step":null,"role":"assuming"}],)"
      R"("where_present":true,"assuming_present":true,"assuming":"customers.name := 'x'",)"
      R"("as_of_source":"query-param","as_of_param":"cutoff","ablations":["orders"],)"
      R"("warnings":["w1","w2"]})");

  // The description is written only when it applies.
  p.assuming_applicable = false;
  // The text in p.assuming is still set at this point, so the null shows that the flag decides,
  // not whether the string is empty.
  EXPECT_NE(plan_to_json(p).find(R"("assuming":null,)"), std::string::npos);
}

}  // namespace
}  // namespace relql
