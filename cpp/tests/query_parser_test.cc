// Expression, frame and statement parsing: tree shapes, post-passes, task
// inference, the nesting guard and every family of syntax-error messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "query/ast.h"
#include "query/json_out.h"
#include "query/parser.h"
#include "query/render.h"
#include "query/task.h"

namespace relql {
namespace {

// Unbounded frame edges are stored as infinities, so they can be compared with plain equality.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reduces a parse to the text of its syntax error. Lexer errors arrive the same way because parse
// lets them through unchanged; a std::out_of_range from a huge number isn't caught and would fail
// the calling test.
std::string parse_error(const std::string& text) {
  try {
    parse(text);
  } catch (const RelqlError& e) {
    return e.what();
  }
  return "<no error>";
}

// Wraps an expression in a full statement and renders the parsed target. FROM t is part of what is
// tested: qualification gives a bare column its table, so a comes back as t.a, while u.v keeps its
// own qualifier. Aggregates come back with the frame the later passes attached.
std::string target_text(const std::string& expr) {
  return expr_to_string(*parse("PREDICT " + expr + " FROM t").target);
}

// Shows what rendered text leaves out, such as whether an operand landed in right or in
// right_expr.
std::string target_json(const std::string& expr) {
  std::string out;
  emitExpr(out, *parse("PREDICT " + expr + " FROM t").target);
  return out;
}

TEST(QueryParser, ExpressionShapes) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // Parentheses in the expected text expose the tree. OR binds loosest, then AND, then NOT, then
  // comparisons, so NOT a = 1 negates the comparison. Equal operators group to the left: 1 - 2 - 3
  // is (1 - 2) - 3. A minus folds into a numeric literal, even through parentheses, and otherwise
  // becomes a subtraction from 0. EXISTS without OVER shows the frame that a target aggregate gets
  // by default.
  const Case kCases[] = {
      {"a OR b AND c", "(t.a OR (t.b AND t.c))"},
      {"a AND b OR c", "((t.a AND t.b) OR t.c)"},
      {"NOT a = 1", "NOT (t.a = 1)"},
      {"NOT NOT a", "NOT (NOT (t.a))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"8 / 4 / 2", "((8 / 4) / 2)"},
      {"a + b * c", "(t.a + (t.b * t.c))"},
      {"(a + b) * c", "((t.a + t.b) * t.c)"},
      {"((a))", "t.a"},
      {"-a", "(0 - t.a)"},
      {"- -5", "5"},
      {"-(5)", "-5"},
      {"+5", "5"},
      {"count", "t.count"},
      {"Value + Year", "(t.Value + t.Year)"},
      {"SUM + 1", "(t.SUM + 1)"},  // a function name without "(" is a column
      {"u.v", "u.v"},
      {"CASE WHEN a > 1 THEN 1 END", "CASE WHEN t.a > 1 THEN 1 END"},
      {"CASE WHEN a THEN b + 1 WHEN c THEN 2 ELSE -d END",
       "CASE WHEN t.a THEN (t.b + 1) WHEN t.c THEN 2 ELSE (0 - t.d) END"},
      {"LEAST(a)", "LEAST(t.a)"},
      {"coalesce(a, 1, b)", "COALESCE(t.a, 1, t.b)"},
      {"NULLIF(a, 0) / ABS(b)", "(NULLIF(t.a, 0) / ABS(t.b))"},
      {"x IN (1, 'a', NULL)", "t.x IN (1, 'a', None)"},
      {"x IS IN (1)", "t.x IN (1)"},
      {"x NOT IN (-1, +2.5)", "t.x NOT IN (-1, 2.5)"},
      {"x IS NULL", "t.x IS NULL"},
      {"x IS NOT NULL", "t.x IS NOT NULL"},
      {"x NOT LIKE 'a%'", "t.x NOT LIKE 'a%'"},
      {"x NOT CONTAINS :p", "t.x NOT CONTAINS :p"},
      {"x STARTS WITH 'ab' AND y ENDS WITH : q", "(t.x STARTS WITH 'ab' AND t.y ENDS WITH :q)"},
      {"x == TRUE OR x != FALSE", "(t.x = True OR t.x != False)"},
      {"d >= 2024-01-31", "t.d >= '2024-01-31'"},
      {"EXISTS(o.*)", "EXISTS(o.*) OVER (0, inf] days"},
      {"COUNT(orders.*) OVER (30 DAYS PRECEDING HORIZONS 3)",
       "COUNT(orders.*) OVER (-30, 0] days HORIZONS 3"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(target_text(c.expr), c.text) << c.expr;
  }
}

TEST(QueryParser, ConditionOperands) {
  struct Case {
    const char* expr;
    const char* json;
  };
  // The right side has two homes. A literal, after its signs are folded, goes into right; a
  // parameter or computed expression goes into right_expr, and right is then printed as null.
  // Folding works on the spelling too: two minus signs before 2.50 cancel and three give -2.50,
  // with the trailing zero kept. For -y there is no number to fold, so it becomes 0 - y.
  const Case kCases[] = {
      {"x = -5",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"EQ","right":-5,"right_expr":null})"},
      {"x = - -5",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"EQ","right":5,"right_expr":null})"},
      {"x < -y",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"LT","right":null,"right_expr":{"kind":"arith","op":"-","left":{"kind":"lit","value":0},"right":{"kind":"col","table":"t","column":"y"}}})"},
      {"x = - -2.50",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"EQ","right":2.50,"right_expr":null})"},
      {"x = - - -2.50",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"EQ","right":-2.50,"right_expr":null})"},
      {"x IN (1, 'a', NULL)",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"IN","right":[1,"a",null],"right_expr":null})"},
      {"x IN :ids",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"IN","right":null,"right_expr":{"kind":"param","name":"ids"}})"},
      {"x IS NULL",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"IS_NULL","right":null,"right_expr":null})"},
      {"x = NULL",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"EQ","right":null,"right_expr":null})"},
      {"x > :lim",
       R"({"kind":"cond","left":{"kind":"col","table":"t","column":"x"},"op":"GT","right":null,"right_expr":{"kind":"param","name":"lim"}})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(target_json(c.expr), c.json) << c.expr;
  }
  // An IS NULL has no right side at all; "= NULL" has a null literal.
  EXPECT_FALSE(parse("PREDICT x IS NULL FROM t").target->has_right);
  // Both conditions print right as null in the JSON, so has_right is the field that separates a
  // null literal from an absent operand.
  EXPECT_TRUE(parse("PREDICT x = NULL FROM t").target->has_right);
}

TEST(QueryParser, Frames) {
  struct Case {
    const char* spec;
    // Bounds are signed offsets from now, counted in unit: PRECEDING is negative, FOLLOWING
    // positive, and NOW is 0.
    double start, end;
    TimeUnit unit;
    int64_t horizons;
    bool has_step;
    double step;
    bool has_top_k;
    int64_t top_k;
    bool implied;
  };
  const TimeUnit D = TimeUnit::Days;
  // Mixed units are brought to the finer one: 2 weeks and 3 days become -14 and 3 days, 90 seconds
  // and 1 hour become -90 and 3600. Years are counted as 12 months, while 2 weeks alone stay
  // weeks. A STEP doesn't change the unit but is converted to it, so 30 minutes in an hours frame
  // is 0.5. With 4 horizons and no STEP, the step takes the length of the frame, 90, and has_step
  // stays false.
  const Case kCases[] = {
      {"30 DAYS PRECEDING", -30, 0, D, 1, false, 0, false, 0, false},
      {"1 DAY FOLLOWING", 0, 1, D, 1, false, 0, false, 0, false},
      {"UNBOUNDED PRECEDING", -kInf, 0, D, 1, false, 0, false, 0, false},
      {"RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING", -kInf, kInf, D, 1, false, 0, false, 0, false},
      {"RANGE BETWEEN 2 WEEKS PRECEDING AND 3 DAYS FOLLOWING", -14, 3, D, 1, false, 0, false, 0, false},
      {"RANGE BETWEEN 1 YEAR PRECEDING AND NOW", -12, 0, TimeUnit::Months, 1, false, 0, false, 0, false},
      {"RANGE BETWEEN 1 YEAR PRECEDING AND 2 YEARS FOLLOWING", -12, 24, TimeUnit::Months, 1, false, 0, false, 0, false},
      {"RANGE BETWEEN 90 SECONDS PRECEDING AND 1 HOUR FOLLOWING", -90, 3600, TimeUnit::Seconds, 1, false, 0, false, 0, false},
      {"2 WEEKS FOLLOWING", 0, 2, TimeUnit::Weeks, 1, false, 0, false, 0, false},
      {"90 MINUTES FOLLOWING HORIZONS 4", 0, 90, TimeUnit::Minutes, 4, false, 90, false, 0, false},
      {"30 DAYS FOLLOWING HORIZONS 3 STEP 1 WEEK", 0, 30, D, 3, true, 7, false, 0, false},
      {"12 HOURS FOLLOWING HORIZONS 2 STEP 30 MINUTES", 0, 12, TimeUnit::Hours, 2, true, 0.5, false, 0, false},
      {"1 MONTH FOLLOWING HORIZONS 1 STEP 1 YEAR", 0, 1, TimeUnit::Months, 1, true, 12, false, 0, false},
      {"7 DAYS FOLLOWING RANK TOP 5", 0, 7, D, 1, false, 0, true, 5, false},
      {"RANK TOP 10", 0, kInf, D, 1, false, 0, true, 10, true},
  };
  for (const Case& c : kCases) {
    ParsedQuery q = parse(std::string("PREDICT LIST_DISTINCT(o.x) OVER (") +
                          c.spec + ") FROM t");
    // Asserted first, since comparing window fields means nothing on a node without a frame.
    ASSERT_TRUE(q.target->has_window) << c.spec;
    const Window& w = q.target->window;
    // Exact comparison of doubles works because the expected bounds and steps are whole numbers,
    // infinities or 0.5, which binary floating point holds exactly.
    EXPECT_EQ(w.start, c.start) << c.spec;
    EXPECT_EQ(w.end, c.end) << c.spec;
    EXPECT_EQ(w.unit, c.unit) << c.spec;
    EXPECT_EQ(w.horizons, c.horizons) << c.spec;
    EXPECT_EQ(w.has_step, c.has_step) << c.spec;
    EXPECT_EQ(w.step, c.step) << c.spec;
    EXPECT_EQ(w.has_top_k, c.has_top_k) << c.spec;
    EXPECT_EQ(w.top_k, c.top_k) << c.spec;
    EXPECT_EQ(w.implied, c.implied) << c.spec;
  }
}

TEST(QueryParser, StatementClauses) {
  // One statement carries many clauses, so the checks below also show that no clause swallows the
  // next one. The alias c is resolved away: the columns in target, WHERE and ASSUMING name
  // customers instead.
  ParsedQuery q = parse(
      "EXPLAIN ANALYZE FORMAT JSON PREDICT c.churned FROM customers c "
      "WHERE c.age > 30 ASSUMING c.plan = 'pro' AS OF :when "
      "ABLATE TABLE orders ABLATE TABLE orders RETURN CLASS "
      "WINDOW w2 AS (1 DAY FOLLOWING) WINDOW W1 AS (RANK TOP 3)");
  EXPECT_TRUE(q.explain);
  EXPECT_EQ(q.explain_mode, ExplainMode::ANALYZE);
  EXPECT_EQ(q.format, ExplainFormat::JSON);
  EXPECT_EQ(q.entity_table, "customers");
  EXPECT_TRUE(q.entity_from_clause);
  EXPECT_EQ(q.target->table, "customers");
  EXPECT_EQ(q.where->left->table, "customers");
  EXPECT_EQ(q.assuming->left->table, "customers");
  EXPECT_TRUE(q.has_as_of);
  EXPECT_EQ(q.as_of_kind, AsOfKind::Param);
  // The colon belongs to the syntax, and the stored name is without it.
  EXPECT_EQ(q.as_of_value, "when");
  // A repeated ABLATE TABLE is accepted and stored twice, unlike a repeated WHERE, ASSUMING, AS OF
  // or RETURN, which is an error.
  ASSERT_EQ(q.ablations.size(), 2u);
  EXPECT_EQ(q.ablations[1].kind, "table");
  EXPECT_EQ(q.ablations[1].name, "orders");
  EXPECT_TRUE(q.has_ret);
  EXPECT_EQ(q.ret, ReturnKind::CLASS);
  ASSERT_EQ(q.windows.size(), 2u);
  EXPECT_EQ(q.windows.begin()->first, "W1");  // byte order: upper case first
  EXPECT_EQ(q.rank, RankMode::None);  // a declared but unused RANK TOP

  struct ModeCase {
    const char* prefix;
    ExplainMode mode;
    ExplainFormat format;
  };
  // A bare EXPLAIN means PLAN and TEXT, mode and format default independently, and ABLATE is
  // accepted as another word for ABLATION.
  const ModeCase kModes[] = {
      {"EXPLAIN", ExplainMode::PLAN, ExplainFormat::TEXT},
      {"EXPLAIN PLAN FORMAT TEXT", ExplainMode::PLAN, ExplainFormat::TEXT},
      {"EXPLAIN CONTEXT", ExplainMode::CONTEXT, ExplainFormat::TEXT},
      {"EXPLAIN ABLATION", ExplainMode::ABLATION, ExplainFormat::TEXT},
      {"EXPLAIN ABLATE FORMAT JSON", ExplainMode::ABLATION, ExplainFormat::JSON},
  };
  for (const ModeCase& c : kModes) {
    ParsedQuery m = parse(std::string(c.prefix) + " PREDICT t.x");
    EXPECT_TRUE(m.explain) << c.prefix;
    EXPECT_EQ(m.explain_mode, c.mode) << c.prefix;
    EXPECT_EQ(m.format, c.format) << c.prefix;
  }

  ParsedQuery d = parse("PREDICT t.x AS OF 2024-01-31 12:00:00 RETURN EXPECTED VALUE");
  EXPECT_EQ(d.as_of_kind, AsOfKind::Date);
  // Date and time arrive as one DATE token, so the stored value is the text of both.
  EXPECT_EQ(d.as_of_value, "2024-01-31 12:00:00");
  EXPECT_EQ(d.ret, ReturnKind::EXPECTED_VALUE);
  ParsedQuery n = parse("PREDICT t.x FROM t AS OF NOW");
  EXPECT_EQ(n.as_of_kind, AsOfKind::Now);
  // NOW needs no value, and the JSON writes null for it.
  EXPECT_EQ(n.as_of_value, "");
}

TEST(QueryParser, PopulationAndQualification) {
  struct Case {
    const char* query;
    const char* entity;
    bool from_clause;
    const char* target;  // rendered
  };
  // Without FROM the one table named in the target becomes the population, and bare columns join
  // it: a.x + y * a.z reads y as a.y. Columns that use an alias are rewritten to the real table,
  // so the rendered target shows customers.x for c.x. In the last row RETURN starts the next
  // clause even after AS, so t has no alias.
  const Case kCases[] = {
      {"PREDICT customers.churned", "customers", false, "customers.churned"},
      {"PREDICT churned FROM customers", "customers", true, "customers.churned"},
      {"PREDICT c.x + y FROM customers AS c", "customers", true, "(customers.x + customers.y)"},
      {"PREDICT a.x + y * a.z", "a", false, "(a.x + (a.y * a.z))"},
      // The alias must match exactly; other qualifiers stay as written.
      {"PREDICT C.x + u.y FROM t c", "t", true, "(C.x + u.y)"},
      // AS OF is not an alias; CLASSIFY right after the target is a marker.
      {"PREDICT t.x FROM t AS OF NOW", "t", true, "t.x"},
      {"PREDICT x CLASSIFY FROM t", "t", true, "t.x"},
      // A soft keyword can be an alias, a clause starter cannot.
      {"PREDICT value.x FROM t value", "t", true, "t.x"},
      {"PREDICT x FROM t AS RETURN CLASS", "t", true, "t.x"},
  };
  for (const Case& c : kCases) {
    ParsedQuery q = parse(c.query);
    EXPECT_EQ(q.entity_table, c.entity) << c.query;
    EXPECT_EQ(q.entity_from_clause, c.from_clause) << c.query;
    EXPECT_EQ(expr_to_string(*q.target), c.target) << c.query;
  }

  ParsedQuery q = parse("PREDICT t.x FROM t AS u WHERE u.y = 1 AND COUNT(o.* WHERE u.z > 0) > 0");
  // The COUNT has no OVER, and inside WHERE its default frame looks back: everything up to now.
  EXPECT_EQ(expr_to_string(*q.where),
            "(t.y = 1 AND COUNT(o.*) OVER (-inf, 0] days > 0)");
  // Qualification reaches into aggregation filters.
  EXPECT_EQ(q.where->logic_right->left->filter->left->table, "t");
}

// Frames that the query leaves out are filled in according to where the aggregate stands: the
// target and ASSUMING look forward, from now to infinity, and WHERE looks back. The implied flag
// marks a frame whose bounds were not written.
TEST(QueryParser, DefaultFramesForecastsAndRanking) {
  ParsedQuery q = parse(
      "PREDICT SUM(o.x) + COUNT(o.* WHERE EXISTS(p.*)) FROM t "
      "WHERE AVG(o.y) > 1 ASSUMING MAX(o.z) < 2");
  const Expr& sum = *q.target->arith_left;
  EXPECT_TRUE(sum.has_window);
  EXPECT_EQ(sum.window.start, 0);
  EXPECT_EQ(sum.window.end, kInf);
  EXPECT_EQ(sum.window.unit, TimeUnit::Days);
  EXPECT_TRUE(sum.window.implied);
  // Aggregations inside another aggregation's filter get no frame.
  EXPECT_FALSE(q.target->arith_right->filter->has_window);
  EXPECT_EQ(q.where->left->window.start, -kInf);
  EXPECT_EQ(q.where->left->window.end, 0);
  EXPECT_TRUE(q.where->left->window.implied);
  EXPECT_EQ(q.assuming->left->window.end, kInf);

  // A named window is resolved before defaults and may be declared later.
  ParsedQuery w = parse(
      "PREDICT SUM(o.x) OVER w FROM t WHERE COUNT(o.*) OVER w > 0 "
      "WINDOW w AS (7 DAYS FOLLOWING HORIZONS 2)");
  // The name is kept next to the resolved frame, and both aggregates get the bounds of w. Had
  // defaults been applied first, the target would carry an implied frame ending at infinity
  // instead of 7.
  EXPECT_EQ(w.target->window_name, "w");
  EXPECT_FALSE(w.target->window.implied);
  EXPECT_EQ(w.target->window.end, 7);
  EXPECT_EQ(w.where->left->window.end, 7);
  EXPECT_TRUE(w.has_num_forecasts);
  EXPECT_EQ(w.num_forecasts, 2);

  ParsedQuery f = parse(
      "PREDICT SUM(o.x) OVER (1 DAY FOLLOWING) + SUM(o.x) OVER (1 DAY "
      "FOLLOWING HORIZONS 3) + SUM(o.x) OVER (1 DAY FOLLOWING HORIZONS 5) "
      "CLASSIFY FROM t");
  // The target's frames have 1, 3 and 5 horizons, and the first count above 1 is used, not the
  // largest.
  EXPECT_EQ(f.num_forecasts, 3);
  EXPECT_EQ(f.rank, RankMode::Classify);

  ParsedQuery r = parse(
      "PREDICT LIST_DISTINCT(o.x) OVER (RANK TOP 10) CLASSIFY FROM t "
      "WHERE COUNT(o.*) OVER (RANK TOP 3) > 0");
  EXPECT_EQ(r.rank, RankMode::Rank);  // replaces CLASSIFY
  EXPECT_TRUE(r.has_top_k);
  EXPECT_EQ(r.top_k, 10);  // only the target counts
  ParsedQuery same = parse(
      "PREDICT COUNT(o.*) OVER (RANK TOP 4) + COUNT(o.*) OVER (1 DAY "
      "FOLLOWING RANK TOP 4) FROM t");
  // Equal RANK TOP values agree, so they are allowed; 10 beside 5 in one target is reported as a
  // conflict.
  EXPECT_EQ(same.top_k, 4);
}

TEST(QueryParser, TaskInference) {
  struct Case {
    const char* query;
    TaskType task;
  };
  // The markers have a fixed priority, and the first row carries three of them. Several horizons
  // win and mean forecasting; without them RANK TOP means multilabel ranking, and after that
  // CLASSIFY means multiclass classification. With no marker the shape of the target decides:
  // comparisons, logic and NOT are binary, arithmetic, calls and CASE are regression, a plain
  // column or parameter is multiclass. For an aggregate the function decides, so EXISTS is binary
  // and COUNT_DISTINCT is regression.
  const Case kCases[] = {
      {"PREDICT LIST_DISTINCT(o.x) OVER (1 DAY FOLLOWING HORIZONS 2 RANK TOP 3) CLASSIFY FROM t", TaskType::Forecasting},
      {"PREDICT SUM(o.x) OVER (RANK TOP 3) CLASSIFY FROM t", TaskType::MultilabelRanking},
      {"PREDICT SUM(o.x) CLASSIFY FROM t", TaskType::MulticlassClassification},
      {"PREDICT t.x > 1", TaskType::BinaryClassification},
      {"PREDICT t.x > 1 OR t.y", TaskType::BinaryClassification},
      {"PREDICT NOT t.x", TaskType::BinaryClassification},
      {"PREDICT t.x * 2", TaskType::Regression},
      {"PREDICT ABS(t.x)", TaskType::Regression},
      {"PREDICT CASE WHEN t.x THEN 1 END", TaskType::Regression},
      {"PREDICT TRUE FROM t", TaskType::BinaryClassification},
      {"PREDICT 1 FROM t", TaskType::Regression},
      {"PREDICT 'a' FROM t", TaskType::Regression},
      {"PREDICT t.x", TaskType::MulticlassClassification},
      {"PREDICT :p FROM t", TaskType::MulticlassClassification},
      {"PREDICT EXISTS(o.*) FROM t", TaskType::BinaryClassification},
      {"PREDICT ARRAY_AGG(o.x) FROM t", TaskType::MultilabelRanking},
      {"PREDICT LAST(o.x) FROM t", TaskType::MulticlassClassification},
      {"PREDICT COUNT_DISTINCT(o.x) FROM t", TaskType::Regression},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(task_type(parse(c.query)), c.task) << c.query;
  }
}

TEST(QueryParser, ErrorMessages) {
  struct Case {
    const char* query;
    const char* message;
  };
  // Three angle brackets mark the position, with up to 10 source bytes before them and 15 after,
  // so four in a row mean that the offending token is itself a >. Many rows point at the token
  // found instead of the expected one. Checks made once a construct is complete point behind it:
  // ABS(1, 2) starts at 8, but its argument count is reported at 18, where FROM begins. A mix of
  // units between frame and STEP points at the HORIZONS number.
  const Case kCases[] = {
      // Cursor helpers.
      {"SELECT x", "RelQL syntax error at position 0: expected 'PREDICT', found IDENT: ...>>>SELECT x"},
      {"PREDICT (t.x", "RelQL syntax error at position 12: expected ')', found EOF: ...EDICT (t.x>>>"},
      {"PREDICT t.x = 1 > 2", "RelQL syntax error at position 16: expected end of query, found >: ...T t.x = 1 >>>> 2"},
      {"PREDICT x NOT BETWEEN 1 AND 2 FROM t", "RelQL syntax error at position 10: expected end of query, found NOT: ...PREDICT x >>>NOT BETWEEN 1 A"},
      {"PREDICT x FROM t CLASSIFY", "RelQL syntax error at position 17: expected end of query, found CLASSIFY: ... x FROM t >>>CLASSIFY"},
      {"PREDICT x % 2 FROM t", "RelQL syntax error at position 10: expected end of query, found %: ...PREDICT x >>>% 2 FROM t"},
      {"PREDICT COUNT(*) FROM t", "RelQL syntax error at position 14: expected a column or table name, found *: ...ICT COUNT(>>>*) FROM t"},
      {"PREDICT t.1", "RelQL syntax error at position 10: expected a column name, found INT: ...PREDICT t.>>>1"},
      {"PREDICT ABS() FROM t", "RelQL syntax error at position 12: expected a column or table name, found ): ...EDICT ABS(>>>) FROM t"},
      {"PREDICT +-5 FROM t", "RelQL syntax error at position 9: expected a column or table name, found -: ...PREDICT +>>>-5 FROM t"},
      {"PREDICT x FROM", "RelQL syntax error at position 14: expected a table name after FROM, found EOF: ...ICT x FROM>>>"},
      {"PREDICT : FROM t", "RelQL syntax error at position 10: expected a bind parameter name after ':', found FROM: ...PREDICT : >>>FROM t"},
      {"PREDICT LEAST(a FROM t", "RelQL syntax error at position 16: expected ')' to close LEAST, found FROM: ...T LEAST(a >>>FROM t"},
      {"PREDICT SUM(o.x FROM t", "RelQL syntax error at position 16: expected ')' to close aggregation, found FROM: ...T SUM(o.x >>>FROM t"},
      {"PREDICT SUM(o.x) OVER (1 DAY FOLLOWING FROM t", "RelQL syntax error at position 39: expected ')' to close window spec, found FROM: ...FOLLOWING >>>FROM t"},
      {"PREDICT SUM(o.x) OVER 5 FROM t", "RelQL syntax error at position 22: expected a window name after OVER, found INT: ...o.x) OVER >>>5 FROM t"},
      {"PREDICT x STARTS 'a' FROM t", "RelQL syntax error at position 17: expected 'WITH' after STARTS, found STRING: ... x STARTS >>>'a' FROM t"},
      {"PREDICT x ENDS 'a' FROM t", "RelQL syntax error at position 15: expected 'WITH' after ENDS, found STRING: ...CT x ENDS >>>'a' FROM t"},
      {"PREDICT x IS 1 FROM t", "RelQL syntax error at position 13: expected 'NULL', found INT: ...DICT x IS >>>1 FROM t"},
      {"PREDICT x IN 1 FROM t", "RelQL syntax error at position 13: expected '(' to open a literal list, found INT: ...DICT x IN >>>1 FROM t"},
      {"PREDICT x IN (1 2) FROM t", "RelQL syntax error at position 16: expected ')' to close a literal list, found INT: ...T x IN (1 >>>2) FROM t"},
      {"PREDICT x IN () FROM t", "RelQL syntax error at position 14: expected a literal, found ): ...ICT x IN (>>>) FROM t"},
      {"PREDICT x LIKE y FROM t", "RelQL syntax error at position 15: expected a literal, found IDENT: ...CT x LIKE >>>y FROM t"},
      {"PREDICT x IN (-'a') FROM t", "RelQL syntax error at position 15: expected a number after '-': ...CT x IN (->>>'a') FROM t"},
      {"PREDICT x CONTAINS + FROM t", "RelQL syntax error at position 21: expected a number after '+': ...ONTAINS + >>>FROM t"},
      // CASE and calls.
      {"PREDICT CASE END FROM t", "RelQL syntax error at position 13: expected WHEN after CASE: ...DICT CASE >>>END FROM t"},
      {"PREDICT CASE WHEN a 1 END FROM t", "RelQL syntax error at position 20: expected 'THEN' in CASE, found INT: ...SE WHEN a >>>1 END FROM t"},
      {"PREDICT CASE WHEN a THEN 1 FROM t", "RelQL syntax error at position 27: expected 'END' to close CASE, found FROM: ... a THEN 1 >>>FROM t"},
      {"PREDICT CASE WHEN a THEN b > 1 END FROM t", "RelQL syntax error at position 27: expected 'END' to close CASE, found >: ... a THEN b >>>> 1 END FROM t"},
      {"PREDICT ABS(1, 2) FROM t", "RelQL syntax error at position 18: ABS takes exactly 1 argument: ...ABS(1, 2) >>>FROM t"},
      {"PREDICT exp(1, 2)", "RelQL syntax error at position 17: EXP takes exactly 1 argument: ... exp(1, 2)>>>"},
      {"PREDICT NULLIF(a) FROM t", "RelQL syntax error at position 18: NULLIF takes exactly 2 arguments: ...NULLIF(a) >>>FROM t"},
      // Frames.
      {"PREDICT SUM(o.x) OVER (NOW) FROM t", "RelQL syntax error at position 26: invalid frame: lower bound must be strictly less than upper: ... OVER (NOW>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (UNBOUNDED FOLLOWING) FROM t", "RelQL syntax error at position 42: invalid frame: lower bound must be strictly less than upper: ... FOLLOWING>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANGE BETWEEN 1 DAY FOLLOWING AND 1 DAY PRECEDING) FROM t", "RelQL syntax error at position 72: invalid frame: lower bound must be strictly less than upper: ... PRECEDING>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANGE BETWEEN 1 MONTH PRECEDING AND 1 DAY FOLLOWING) FROM t", "RelQL syntax error at position 74: cannot mix fixed and calendar duration units in one frame: ... FOLLOWING>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (1 DAY FOLLOWING HORIZONS 2 STEP 1 MONTH) FROM t", "RelQL syntax error at position 48: cannot mix fixed and calendar duration units in one frame: ... HORIZONS >>>2 STEP 1 MONTH)"},
      {"PREDICT SUM(o.x) OVER (UNBOUNDED PRECEDING HORIZONS 2) FROM t", "RelQL syntax error at position 52: a multi-horizon frame must have finite bounds: ... HORIZONS >>>2) FROM t"},
      {"PREDICT SUM(o.x) OVER (1 DAY FOLLOWING HORIZONS 0) FROM t", "RelQL syntax error at position 48: HORIZONS must be a positive integer: ... HORIZONS >>>0) FROM t"},
      {"PREDICT SUM(o.x) OVER (1 DAY FOLLOWING HORIZONS x) FROM t", "RelQL syntax error at position 48: expected a positive integer after HORIZONS, found IDENT: ... HORIZONS >>>x) FROM t"},
      {"PREDICT SUM(o.x) OVER (0 DAYS FOLLOWING) FROM t", "RelQL syntax error at position 23: durations must be positive: ....x) OVER (>>>0 DAYS FOLLOWIN"},
      {"PREDICT SUM(o.x) OVER (1.5 DAYS FOLLOWING) FROM t", "RelQL syntax error at position 23: expected a positive number in a duration, found FLOAT: ....x) OVER (>>>1.5 DAYS FOLLOW"},
      {"PREDICT SUM(o.x) OVER (1 FORTNIGHT FOLLOWING) FROM t", "RelQL syntax error at position 25: expected a duration unit (e.g. DAYS), found IDENT: ...) OVER (1 >>>FORTNIGHT FOLLO"},
      {"PREDICT SUM(o.x) OVER (1 DAY) FROM t", "RelQL syntax error at position 28: expected PRECEDING or FOLLOWING after a duration: ...VER (1 DAY>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (UNBOUNDED) FROM t", "RelQL syntax error at position 32: expected PRECEDING or FOLLOWING after UNBOUNDED: ...(UNBOUNDED>>>) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANGE 1 DAY PRECEDING) FROM t", "RelQL syntax error at position 29: expected 'BETWEEN' after RANGE, found INT: ...ER (RANGE >>>1 DAY PRECEDING"},
      {"PREDICT SUM(o.x) OVER (RANGE BETWEEN NOW OR NOW) FROM t", "RelQL syntax error at position 41: expected 'AND' between window bounds, found OR: ...TWEEN NOW >>>OR NOW) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANK 3) FROM t", "RelQL syntax error at position 28: expected 'TOP' after RANK, found INT: ...VER (RANK >>>3) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANK TOP x) FROM t", "RelQL syntax error at position 32: expected an integer after RANK TOP, found IDENT: ...(RANK TOP >>>x) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANK TOP 0) FROM t", "RelQL syntax error at position 32: RANK TOP must be a positive integer: ...(RANK TOP >>>0) FROM t"},
      {"PREDICT SUM(o.x) OVER (RANK TOP 1 HORIZONS 2) FROM t", "RelQL syntax error at position 34: expected ')' to close window spec, found HORIZONS: ...ANK TOP 1 >>>HORIZONS 2) FRO"},
      // Statement.
      {"EXPLAIN FORMAT XML PREDICT t.x", "RelQL syntax error at position 15: expected TEXT or JSON after FORMAT: ...IN FORMAT >>>XML PREDICT t.x"},
      {"PREDICT t.x WHERE t.a WHERE t.b", "RelQL syntax error at position 22: duplicate WHERE clause: ...WHERE t.a >>>WHERE t.b"},
      {"PREDICT t.x ASSUMING t.a ASSUMING t.b", "RelQL syntax error at position 25: duplicate ASSUMING clause: ...UMING t.a >>>ASSUMING t.b"},
      {"PREDICT t.x AS OF NOW AS OF NOW", "RelQL syntax error at position 22: duplicate AS OF clause: ...AS OF NOW >>>AS OF NOW"},
      {"PREDICT t.x RETURN CLASS RETURN CLASS", "RelQL syntax error at position 25: duplicate RETURN clause: ...URN CLASS >>>RETURN CLASS"},
      {"PREDICT t.x FROM t AS OF 5", "RelQL syntax error at position 25: expected :param, a DATE, or NOW after AS OF: ...M t AS OF >>>5"},
      {"PREDICT t.x FROM t AS u AS IF", "RelQL syntax error at position 27: expected 'OF' after AS, found IDENT: ...t AS u AS >>>IF"},
      {"PREDICT t.x ABLATE o", "RelQL syntax error at position 19: expected 'TABLE' after ABLATE, found IDENT: ....x ABLATE >>>o"},
      {"PREDICT t.x ABLATE TABLE", "RelQL syntax error at position 24: expected a table name after ABLATE TABLE, found EOF: ...LATE TABLE>>>"},
      {"PREDICT t.x RETURN EXPECTED", "RelQL syntax error at position 27: expected 'VALUE' after EXPECTED, found EOF: ...N EXPECTED>>>"},
      {"PREDICT t.x RETURN QUANTILES", "RelQL syntax error at position 19: RETURN QUANTILES is not supported: the model exposes a single point estimate, not a distribution. Use RETURN EXPECTED VALUE for a regression target.: ....x RETURN >>>QUANTILES"},
      {"PREDICT t.x RETURN interval", "RelQL syntax error at position 19: RETURN INTERVAL is not supported: the model exposes a single point estimate, not a distribution. Use RETURN EXPECTED VALUE for a regression target.: ....x RETURN >>>interval"},
      {"PREDICT t.x RETURN VALUE", "RelQL syntax error at position 19: expected a RETURN output type, found VALUE: ....x RETURN >>>VALUE"},
      {"PREDICT t.x WINDOW 1", "RelQL syntax error at position 19: expected a window name after WINDOW, found INT: ....x WINDOW >>>1"},
      {"PREDICT t.x WINDOW w (", "RelQL syntax error at position 21: expected 'AS' in WINDOW declaration, found (: ... WINDOW w >>>("},
      {"PREDICT t.x WINDOW w AS RANK", "RelQL syntax error at position 24: expected '(' to open a window spec, found RANK: ...NDOW w AS >>>RANK"},
      {"PREDICT t.x WINDOW w AS (RANK TOP 1", "RelQL syntax error at position 35: expected ')' to close a window spec, found EOF: ...RANK TOP 1>>>"},
      {"PREDICT t.x WINDOW w AS (RANK TOP 1) WINDOW w AS (RANK TOP 2)", "RelQL syntax error at position 46: window 'w' declared more than once: ... WINDOW w >>>AS (RANK TOP 2)"},
      // Post-passes report at position 0.
      {"PREDICT SUM(o.x) OVER W FROM t WINDOW w AS (RANK TOP 1)", "RelQL syntax error at position 0: undeclared window 'W': ...>>>PREDICT SUM(o.x"},
      {"PREDICT COUNT(orders.*)", "RelQL syntax error at position 0: an aggregate target needs a FROM clause to name the population (the aggregation's table is a linked table, not the population): ...>>>PREDICT COUNT(o"},
      {"PREDICT x + 1 WHERE t.y", "RelQL syntax error at position 0: cannot infer the population: PREDICT names no table; add a FROM clause: ...>>>PREDICT x + 1 W"},
      {"PREDICT a.x + b.y + c.z", "RelQL syntax error at position 0: cannot infer the population: PREDICT spans tables 'a' and 'b'; add a FROM clause: ...>>>PREDICT a.x + b"},
      {"PREDICT COUNT(o.*) OVER (RANK TOP 10) + COUNT(o.*) OVER (RANK TOP 5) FROM t", "RelQL syntax error at position 0: conflicting RANK TOP values in one target: ...>>>PREDICT COUNT(o"},
      // Lexer errors surface unchanged.
      {"PREDICT t.x WHERE t.y = \"abc", "RelQL syntax error at position 24: unterminated string literal: ...ERE t.y = >>>\"abc"},
      // Empty queries have a fixed text.
      {"", "RelQL syntax error: empty query"},
      {" \t\r\n\v\f", "RelQL syntax error: empty query"},
      {"-- only a comment", "RelQL syntax error at position 17: expected 'PREDICT', found EOF: ... a comment>>>"},
  };
  for (const Case& c : kCases) {
    // Full equality also pins the excerpt, so a position that moves by one byte fails.
    EXPECT_EQ(parse_error(c.query), c.message) << c.query;
  }
}

// Two separate limits show up here: 200 for constructs that nest, and 1000 for chains of
// operators, which don't nest in the text but still build a tree that grows one level taller per
// operator.
TEST(QueryParser, NestingGuard) {
  const std::string kTooDeep = "expression nested too deeply";
  struct Case {
    std::string query;
    size_t position;  // of the token that crosses the limit
  };
  // Each added piece is 6 bytes after the 11 of the start, and its operand begins 3 bytes into the
  // piece. The operand after the 1000th plus is therefore at 11 + 999 * 6 + 3 = 6008, the same as
  // 14 + 6 * 999.
  const std::string many_plus = [] {
    std::string s = "PREDICT t.a";
    for (int k = 0; k < 5000; ++k) s += " + t.a";
    return s;
  }();
  // The same kind of chain in WHERE, which shows that the height check isn't limited to the target
  // or to arithmetic.
  const std::string many_or = [] {
    std::string s = "PREDICT t.x FROM t WHERE t.a = 1";
    for (int k = 0; k < 5000; ++k) s += " OR t.a = 1";
    return s;
  }();
  // PREDICT and its space take 8 bytes, and the token that follows 200 openings is the one
  // reported, so a checked nesting position is 8 plus 200 times the width of one opening: 1 for a
  // parenthesis, 4 for NOT and its blank, 2 for a minus and its blank, 4 for ABS with its
  // parenthesis, 10 for CASE WHEN. In the unclosed inputs the depth error comes before the absent
  // closers could matter.
  const Case kCases[] = {
      {"PREDICT " + std::string(100000, '('), 8 + 200},
      {"PREDICT " + std::string(300, '(') + "t.x" + std::string(300, ')'), 8 + 200},
      {[] {
         std::string s = "PREDICT ";
         for (int k = 0; k < 10000; ++k) s += "NOT ";
         return s + "t.x";
       }(),
       8 + 4 * 200},
      {[] {
         // The blank after each minus matters: two adjacent minus signs would start a line
         // comment.
         std::string s = "PREDICT ";
         for (int k = 0; k < 10000; ++k) s += "- ";
         return s + "1 FROM t";
       }(),
       8 + 2 * 200},
      {[] {
         std::string s = "PREDICT ";
         for (int k = 0; k < 300; ++k) s += "ABS(";
         return s + "t.x";
       }(),
       8 + 4 * 200},
      {[] {
         std::string s = "PREDICT ";
         for (int k = 0; k < 300; ++k) s += "CASE WHEN ";
         return s;
       }(),
       8 + 10 * 200},
      {[] {
         // Nests through aggregate filters instead of parentheses or calls, another way down into
         // the parser that needs the guard as well.
         std::string s = "PREDICT COUNT(o.x";
         for (int k = 0; k < 300; ++k) s += " WHERE EXISTS(o.y";
         return s + "))";
       }(),
       // the limit is reached at an EXISTS nested inside the filters
       0},
      // Long operator chains make tall trees: later recursive walks need
      // their height bounded too.
      {many_plus, 14 + 6 * 999},  // the operand after the 1000th '+'
      {many_or, 0},
  };
  for (const Case& c : kCases) {
    std::string err = parse_error(c.query);
    EXPECT_NE(err.find(kTooDeep), std::string::npos) << err.substr(0, 80);
    // A row with 0 skips the exact position. Where one is given, the match has to start at index
    // 0, so the message must begin with that position and the reason.
    if (c.position != 0) {
      EXPECT_EQ(err.substr(0, 80).find("RelQL syntax error at position " +
                                       std::to_string(c.position) + ": " +
                                       kTooDeep),
                0u)
          << err.substr(0, 80);
    }
  }

  // Just inside the limits everything still parses, renders and serialises.
  std::string deep = "PREDICT " + std::string(Parser::kMaxNesting - 1, '(') +
                     "t.x" + std::string(Parser::kMaxNesting - 1, ')');
  // One parenthesis fewer than kMaxNesting, because what stands inside the innermost pair takes a
  // level too. The parentheses leave no node behind, so the result is the bare column.
  EXPECT_EQ(expr_to_string(*parse(deep).target), "t.x");
  std::string chain = "PREDICT t.a";
  for (int k = 0; k < 900; ++k) chain += " + t.a";
  // 900 operators stay under the height limit of 1000, and to_json has to walk down the whole
  // chain, which shows that a tree of accepted height can be traversed.
  const std::string json = to_json(parse(chain));
  size_t ariths = 0;
  // Searching on from at + 1 finds the next match. Each plus contributes one arith node, so the
  // count has to equal the number of operators.
  for (size_t at = json.find("\"arith\""); at != std::string::npos;
       at = json.find("\"arith\"", at + 1)) {
    ++ariths;
  }
  EXPECT_EQ(ariths, 900u);
}

// Hostile text: byte-level mutations of valid queries must end in a result
// or a clean error, never a crash or an out-of-bounds read (the sanitizer
// build runs this too).
TEST(QueryParser, MutatedQueriesFailCleanly) {
  // Both seeds are long and valid, so a few random edits can reach well past the first tokens
  // before something goes wrong.
  const std::string kSeeds[] = {
      "PREDICT COUNT(orders.* WHERE orders.x IN (1, -2.5, 'a')) OVER (RANGE BETWEEN 2 WEEKS "
      "PRECEDING AND 3 DAYS FOLLOWING HORIZONS 2 STEP 1 DAY RANK TOP 3) > 0 FROM customers c "
      "WHERE c.age >= 18 AND NOT c.name LIKE 'x%' ASSUMING c.plan = :p AS OF 2024-01-01 "
      "ABLATE TABLE t RETURN PROBABILITY WINDOW w AS (UNBOUNDED PRECEDING)",
      "EXPLAIN ANALYZE FORMAT JSON PREDICT CASE WHEN a.x > 1 THEN ABS(a.y) ELSE NULLIF(a.z, 0) "
      "END /* c */ -- d\n",
  };
  // Many of these bytes mean something to the lexer: quotes, comment and operator characters,
  // digits and blanks. An insert therefore often changes the token structure.
  const char kAlphabet[] = "()',.:*-/\"\\ \n0123456789AOWHRNaz_!%";
  // A fixed start value makes the sequence the same on each run, so a failing query can be
  // reproduced.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next_rand = [&state]() {
    // A linear congruential step that wraps modulo 2^64, which is defined for unsigned integers.
    // The low bits of such a generator repeat after short periods, so the shift keeps the upper
    // 31.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string q = kSeeds[round % 2];
    const int edits = 1 + static_cast<int>(next_rand() % 4);
    for (int e = 0; e < edits; ++e) {
      // The + 1 lets an edit land at the very end and keeps the divisor from being 0 once the
      // edits have emptied q.
      const size_t at = next_rand() % (q.size() + 1);
      switch (next_rand() % 3) {
        case 0:  // insert
          // sizeof counts the terminating NUL of the array, and the - 1 keeps it out of the
          // inserted bytes.
          q.insert(at, 1, kAlphabet[next_rand() % (sizeof kAlphabet - 1)]);
          break;
        case 1:  // delete a run
          // Removes 0 to 5 bytes; erase clips the run at the end of the string and accepts a start
          // equal to the size.
          q.erase(at, next_rand() % 6);
          break;
        default:  // truncate
          // The new length is at most the current size, so this shortens q and never pads it with
          // NULs.
          q.resize(at);
      }
    }
    try {
      // Goes through parsing and the JSON writer in one call. An exception of a type not caught
      // below ends the test as a failure.
      const std::string json = parse_to_json(q);
      EXPECT_EQ(json.front(), '{') << q;
      EXPECT_EQ(json.back(), '}') << q;
    } catch (const RelqlError& e) {
      // rfind with a start of 0 can match only at the beginning, which makes it a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("RelQL syntax error", 0), 0u) << q;
    } catch (const std::out_of_range&) {
      // a number too large for its type
    }
  }
}

TEST(QuerySyntaxTree, CopySemantics) {
  // Copying a node shares its children.
  auto child = std::make_shared<Expr>(ExprKind::Col);
  child->column = "a";
  Expr parent(ExprKind::Not);
  parent.operand = child;
  // The copy duplicates the pointer to the child and not the child, so the write through copy is
  // visible through parent. Code that rewrites a copied tree has to clone the nodes it changes if
  // the original must stay as it was.
  Expr copy = parent;
  copy.operand->column = "b";
  EXPECT_EQ(parent.operand->column, "b");
  EXPECT_EQ(copy.operand.get(), child.get());

  // Literals, list items included, are deep copies.
  Lit list;
  list.kind = LitKind::List;
  Lit item;
  item.kind = LitKind::String;
  item.text = "x";
  // Two equal items, so that each copy below can change a different one without hiding the other's
  // effect.
  list.items = {item, item};
  Lit copied = list;
  // Assignment and copy construction are separate operations, so both are exercised.
  Lit assigned;
  assigned = list;
  copied.items[0].text = "changed";
  assigned.items[1].text = "changed";
  EXPECT_EQ(list.items[0].text, "x");
  EXPECT_EQ(list.items[1].text, "x");

  // Fresh values.
  Expr fresh;
  // A default node already holds COUNT and EQ, so those values say nothing by themselves about
  // what the node represents.
  EXPECT_EQ(fresh.func, AggFunc::COUNT);
  EXPECT_EQ(fresh.op, Operator::EQ);
  EXPECT_EQ(fresh.right.kind, LitKind::Null);
  EXPECT_EQ(fresh.value.kind, LitKind::Null);
  EXPECT_EQ(fresh.arith_op, '+');
  EXPECT_EQ(fresh.window.unit, TimeUnit::Days);
  EXPECT_EQ(fresh.window.horizons, 1);
}

TEST(QuerySyntaxTree, ErrorExcerpt) {
  struct Case {
    size_t position;
    const char* source;
    const char* message;
  };
  // The excerpt takes up to 10 bytes before the position and 15 from it on: at 12 it covers bytes
  // 2 to 26, with the marker between B and C. A position equal to the length still gets an excerpt
  // with nothing after the marker. Beyond the length, or with an empty source, the message ends
  // after its text.
  const Case kCases[] = {
      {0, "PREDICT t.x FROM customers", "RelQL syntax error at position 0: m: ...>>>PREDICT t.x FRO"},
      {3, "abcdef", "RelQL syntax error at position 3: m: ...abc>>>def"},
      {6, "abcdef", "RelQL syntax error at position 6: m: ...abcdef>>>"},
      {7, "abcdef", "RelQL syntax error at position 7: m"},
      {0, "", "RelQL syntax error at position 0: m"},
      {12, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", "RelQL syntax error at position 12: m: ...23456789AB>>>CDEFGHIJKLMNOPQ"},
  };
  for (const Case& c : kCases) {
    try {
      // syntaxError reports by throwing, so the comparison sits in the handler.
      syntaxError("m", c.position, c.source);
    } catch (const RelqlError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace relql
