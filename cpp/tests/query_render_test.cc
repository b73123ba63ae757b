// Expressions and literals rendered as display text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "query/ast.h"
#include "query/parser.h"
#include "query/render.h"

namespace relql {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A window prints as a half-open range relative to now, with the past negative: 30 DAYS PRECEDING
// becomes (-30, 0]. Mixed units are brought to the finer one, so 90 MINUTES and 2 HOURS give (-90,
// 120] minutes, and 1 YEAR against 1 MONTH gives (-12, -1] months. A missing ELSE prints nothing,
// while an explicit ELSE NULL prints None. Minus before a column becomes (0 - a.x), but -2 stays a
// literal.
TEST(QueryRender, Expressions) {
  struct Case {
    const char* query;
    const char* text;
  };
  const Case kCases[] = {
      {"PREDICT SUM(orders.amount) FROM c", "SUM(orders.amount) OVER (0, inf] days"},
      {"PREDICT COUNT(orders.*) OVER (30 DAYS PRECEDING HORIZONS 3) FROM c",
       "COUNT(orders.*) OVER (-30, 0] days HORIZONS 3"},
      // Filters, steps, RANK TOP and the implied flag are not shown.
      {"PREDICT FIRST(o.x WHERE o.y > 1) OVER (RANGE BETWEEN 90 MINUTES "
       "PRECEDING AND 2 HOURS FOLLOWING HORIZONS 2 STEP 1 HOUR RANK TOP 3) FROM c",
       "FIRST(o.x) OVER (-90, 120] minutes HORIZONS 2"},
      {"PREDICT AVG(o.x) OVER (RANGE BETWEEN 1 YEAR PRECEDING AND 1 MONTH PRECEDING) FROM c",
       "AVG(o.x) OVER (-12, -1] months"},
      {"PREDICT a.x > 1 AND NOT a.y = 2", "(a.x > 1 AND NOT (a.y = 2))"},
      {"PREDICT a.x IS NULL", "a.x IS NULL"},
      {"PREDICT -a.x", "(0 - a.x)"},
      {"PREDICT a.x < :limit", "a.x < :limit"},
      {"PREDICT CASE WHEN a.x THEN 1 END", "CASE WHEN a.x THEN 1 END"},
      {"PREDICT CASE WHEN a.x THEN 1.50 WHEN a.y THEN -2 ELSE NULL END",
       "CASE WHEN a.x THEN 1.50 WHEN a.y THEN -2 ELSE None END"},
      {"PREDICT GREATEST(a.x, 'O''Brien', 2024-01-01, TRUE)",
       "GREATEST(a.x, 'O'Brien', '2024-01-01', True)"},
      {"PREDICT a.x NOT IN (1, 2, 'a') OR a.y STARTS WITH 'p'",
       "(a.x NOT IN (1, 2, 'a') OR a.y STARTS WITH 'p')"},
      {"PREDICT a.x IN :ids", "a.x IN :ids"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(expr_to_string(*parse(c.query).target), c.text) << c.query;
  }
  // A column without a table still writes the dot.
  Expr col(ExprKind::Col);
  col.column = "x";
  EXPECT_EQ(expr_to_string(col), ".x");
}

// Whole values that fit int64 print as plain integers, which also drops the sign of -0.0. The rest
// print with six significant digits, so 123456.7 gives 123457. The range is lopsided: -2^63 fits
// and prints in full, while 2^63 does not.
TEST(QueryRender, Numbers) {
  struct Case {
    double x;
    const char* text;
  };
  const Case kCases[] = {
      {kInf, "inf"},
      {-kInf, "-inf"},
      {7.0, "7"},
      {-0.0, "0"},
      {-12, "-12"},
      {7.25, "7.25"},
      {0.1, "0.1"},
      {123456.7, "123457"},
      {1e300, "1e+300"},
      {1e20, "1e+20"},
      {9223372036854775808.0, "9.22337e+18"},  // 2^63: outside int64
      {-9223372036854775808.0, "-9223372036854775808"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(num_str(c.x), c.text) << c.x;
  }
  EXPECT_EQ(num_str(std::nan("")), "nan");
}

// lit_str gives the display form, with quotes around strings and dates; lit_value gives the bare
// text, which is empty for null and for lists.
TEST(QueryRender, Literals) {
  // Sets only the kind and the text. Callers fill in the typed value afterwards, and the False row
  // relies on bool_value being false by default.
  auto make = [](LitKind kind, const char* text) {
    Lit l;
    l.kind = kind;
    l.text = text;
    return l;
  };
  struct Case {
    Lit lit;
    const char* str;
    const char* value;
  };
  Lit i = make(LitKind::Int, "");
  i.int_value = -42;
  // With no source text the number itself is formatted, giving 2.5.
  Lit bound = make(LitKind::Float, "");
  bound.float_value = 2.5;
  // Source text wins over the value, so 1.50 keeps its trailing zero.
  Lit written = make(LitKind::Float, "1.50");
  written.float_value = 1.5;
  Lit yes = make(LitKind::Bool, "");
  yes.bool_value = true;
  Lit list = make(LitKind::List, "");
  Lit one = make(LitKind::Int, "");
  one.int_value = 1;
  Lit two = one;
  two.int_value = 2;
  // Items are rendered in display form too, so the string keeps its quotes inside the list.
  list.items = {one, two, make(LitKind::String, "a")};
  // The rows copy the literals, so each must be complete before this point.
  const Case kCases[] = {
      {i, "-42", "-42"},
      {written, "1.50", "1.50"},
      {bound, "2.5", "2.5"},
      {make(LitKind::String, "O'Brien"), "'O'Brien'", "O'Brien"},
      {make(LitKind::Date, "2024-01-31"), "'2024-01-31'", "2024-01-31"},
      {yes, "True", "True"},
      {make(LitKind::Bool, ""), "False", "False"},
      {make(LitKind::Null, ""), "None", ""},
      {list, "(1, 2, 'a')", ""},
      {make(LitKind::List, ""), "()", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(lit_str(c.lit), c.str);
    EXPECT_EQ(lit_value(c.lit), c.value);
  }
}

// Truncation goes toward zero, so -7.9 gives -7 and not -8. Values beyond int64 clamp to the
// nearer limit and NaN becomes 0; a plain cast of any of these would be undefined behaviour.
TEST(QueryRender, SaturatingTruncation) {
  struct Case {
    double x;
    int64_t want;
  };
  const Case kCases[] = {
      {-7.9, -7},
      {7.9, 7},
      {1e300, std::numeric_limits<int64_t>::max()},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(trunc_to_i64(c.x), c.want) << c.x;
  }
}

}  // namespace
}  // namespace relql
