/*
 * Runs parsed queries against one shared shop schema and checks two things: whether validation
 * accepts them, with the exact message when it does not, and which task type is inferred from
 * them. Query text goes through the parser first; some tests then change the parsed query by hand
 * to set up the state they need. Validation depends on task inference, because a RETURN clause is
 * checked against the inferred task. The messages also pin the order of the checks, since a query
 * with several mistakes reports just the first one found.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/parser.h"
#include "query/task.h"
#include "query/validate.h"
#include "query_analysis_fixtures.h"

namespace relql {
namespace {

// The schema is loaded on the first call and then shared by the tests as a const object. The
// function-local static keeps the returned reference valid after the call.
const Schema& shop() {
  static const Schema s = schema_from_json(relql_test::kShopSchema);
  return s;
}

// Takes a query that is already parsed, so a parse error is raised in the caller and fails the
// test instead of being mistaken for a validation message.
std::string validate_error(const ParsedQuery& q) {
  try {
    validate(q, shop());
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

// When FROM is absent, the entity table comes from the target, and the message says which of the
// two named it. Column names are case-sensitive, so Age is not age. A target window must not start
// in the past: 30 DAYS PRECEDING starts at -30 and is refused. For RETURN, the task is inferred
// first and then looked up in the list allowed for that kind: SUM gives regression, which
// PROBABILITY does not allow, while CLASS allows both binary and multiclass tasks.
TEST(Validate, ErrorMessages) {
  struct Case {
    std::string query;
    std::string message;
  };
  const Case kCases[] = {
      {"PREDICT COUNT(orders.*) FROM shops", "unknown entity table 'shops' (named by FROM)"},
      {"PREDICT shops.size", "unknown entity table 'shops' (inferred from the PREDICT target)"},
      {"PREDICT events.kind",
       "table 'events' declares no primary key, so it cannot be a population"},
      {"PREDICT customers.height", "unknown column 'height' on table 'customers'"},
      {"PREDICT customers.Age", "unknown column 'Age' on table 'customers'"},
      {"PREDICT customers.*", "customers.*: '*' not allowed here"},
      {"PREDICT SUM(shops.x) FROM customers", "unknown table 'shops'"},
      // A key that is not listed is fine as a plain column, not as an input
      // to arithmetic aggregation.
      {"PREDICT SUM(products.product_id) FROM customers",
       "unknown column 'product_id' on table 'products'"},
      // A column declared only by a link counts, but is no plain column and
      // no summable value.
      {"PREDICT SUM(orders.customer_id) FROM customers",
       "unknown column 'customer_id' on table 'orders'"},
      {"PREDICT customers.age FROM customers WHERE orders.customer_id = 1",
       "unknown column 'customer_id' on table 'orders'"},
      {"PREDICT SUM(products.price) OVER (30 DAYS FOLLOWING) FROM customers",
       "windowed aggregation over 'products', which has no time_column"},
      // The filter is walked too.
      {"PREDICT COUNT(orders.* WHERE orders.colour = 'red') FROM customers",
       "unknown column 'colour' on table 'orders'"},
      {"PREDICT COUNT(orders.*) OVER (30 DAYS PRECEDING) FROM customers",
       "target window (-30, 0] must be future-facing (start >= 0)"},
      {"PREDICT COUNT(orders.*) OVER (UNBOUNDED PRECEDING) FROM customers",
       "target window (-inf, 0] must be future-facing (start >= 0)"},
      // An aggregation inside a target aggregation's filter is checked too.
      {"PREDICT COUNT(orders.* WHERE COUNT(orders.*) OVER (2 DAYS PRECEDING) > 1) "
       "OVER (RANGE BETWEEN NOW AND UNBOUNDED FOLLOWING) FROM customers",
       "target window (-2, 0] must be future-facing (start >= 0)"},
      // Columns are checked before windows.
      {"PREDICT COUNT(orders.*) OVER (30 DAYS PRECEDING) > customers.height FROM customers",
       "unknown column 'height' on table 'customers'"},
      {"PREDICT customers.age FROM customers "
       "WHERE COUNT(orders.*) OVER (30 DAYS PRECEDING HORIZONS 2) > 1",
       "HORIZONS > 1 is only allowed on the PREDICT target, not in WHERE"},
      {"PREDICT customers.age FROM customers "
       "ASSUMING COUNT(orders.*) OVER (30 DAYS FOLLOWING HORIZONS 3) > 1",
       "HORIZONS > 1 is only allowed on the PREDICT target, not in ASSUMING"},
      // WHERE is checked completely before ASSUMING.
      {"PREDICT customers.age FROM customers "
       "WHERE COUNT(orders.*) OVER (30 DAYS PRECEDING HORIZONS 2) > 1 "
       "ASSUMING customers.nope = 1",
       "HORIZONS > 1 is only allowed on the PREDICT target, not in WHERE"},
      {"PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING) FROM customers RETURN PROBABILITY",
       "RETURN PROBABILITY is not compatible with inferred task 'regression' "
       "(allowed tasks: binary_classification)"},
      {"PREDICT LIST_DISTINCT(orders.status) OVER (30 DAYS FOLLOWING RANK TOP 5) "
       "FROM customers RETURN EXPECTED VALUE",
       "RETURN EXPECTED_VALUE is not compatible with inferred task 'multilabel_ranking' "
       "(allowed tasks: binary_classification, forecasting, regression)"},
      {"PREDICT customers.segment RETURN CLASS", "(no error)"},
      {"PREDICT customers.segment RETURN DISTRIBUTION", "(no error)"},
      {"PREDICT customers.segment RETURN MULTILABEL",
       "RETURN MULTILABEL is not compatible with inferred task 'multiclass_classification' "
       "(allowed tasks: multilabel_ranking)"},
      {"PREDICT customers.vip RETURN MULTICLASS",
       "RETURN MULTICLASS is not compatible with inferred task 'binary_classification' "
       "(allowed tasks: multiclass_classification)"},
      {"PREDICT customers.age RETURN CLASS",
       "RETURN CLASS is not compatible with inferred task 'regression' "
       "(allowed tasks: binary_classification, multiclass_classification)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // The whole message is compared, so a change in wording has to be made in the table as well.
    EXPECT_EQ(validate_error(parse(c.query)), c.message);
  }
}

// These are the near neighbours of the refused queries. COUNT and the distinct or list
// aggregations take a key column that SUM refuses, because they need no numeric value. SUM over
// products passes without OVER, though the same sum with a written window fails for lack of a time
// column. HORIZONS 1 is fine in WHERE, where 2 is not.
TEST(Validate, AcceptedReferences) {
  const char* kQueries[] = {
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers",
      "PREDICT EXISTS(orders.*) FROM customers",
      "PREDICT COUNT(orders.customer_id) FROM customers",
      "PREDICT COUNT_DISTINCT(orders.product_id) FROM customers",
      "PREDICT LIST_DISTINCT(orders.product_id) FROM customers",
      "PREDICT ARRAY_AGG(orders.product_id) FROM customers",
      "PREDICT products.product_id",
      "PREDICT customers.customer_id",
      // Implied windows need no time column.
      "PREDICT SUM(products.price) FROM customers",
      "PREDICT COUNT(orders.*) OVER (RANGE BETWEEN NOW AND 30 DAYS FOLLOWING) FROM customers",
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING HORIZONS 4) FROM customers",
      "PREDICT customers.age FROM customers "
      "WHERE COUNT(orders.*) OVER (30 DAYS PRECEDING HORIZONS 1) > 1",
      // Parameters are not examined.
      "PREDICT customers.age > :min FROM customers WHERE :x = :y",
  };
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(validate_error(parse(query)), "(no error)");
  }
}

// The key found in the schema is written to the returned query, so callers must go on with the
// result and not with the query they passed in.
TEST(Validate, ResolvesTheEntityKeyWithoutTouchingTheInput) {
  const ParsedQuery q = parse("PREDICT customers.age");
  const ParsedQuery v = validate(q, shop());
  EXPECT_EQ(v.entity_column, "customer_id");
  EXPECT_EQ(q.entity_column, "");

  // A key that is already set is checked against the schema and not overwritten: the true primary
  // key passes, and another column name is refused.
  ParsedQuery preset = q;
  preset.entity_column = "customer_id";
  EXPECT_EQ(validate(preset, shop()).entity_column, "customer_id");
  preset.entity_column = "name";
  EXPECT_EQ(validate_error(preset),
            "customers.name: 'name' is not the primary key of 'customers' "
            "(expected 'customer_id')");
}

TEST(Validate, WindowBoundsInMessagesAreTruncated) {
  ParsedQuery q = parse("PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) FROM customers");
  q.target->window.start = -7.5;
  q.target->window.end = 0.9;
  EXPECT_EQ(validate_error(q), "target window (-7, 0] must be future-facing (start >= 0)");
  // The check uses the untruncated start: -0.5 is below 0 and is refused, even though the message
  // shows a start of 0.
  q.target->window.start = -0.5;  // truncates to 0 but is still in the past
  EXPECT_EQ(validate_error(q), "target window (0, 0] must be future-facing (start >= 0)");
}

// The parsed query is valid as written, since customers.age infers regression and EXPECTED VALUE
// allows it. The error therefore comes from the replaced kind alone, which is printed as its
// number because it has no name.
TEST(Validate, UnknownReturnKind) {
  ParsedQuery q = parse("PREDICT customers.age RETURN EXPECTED VALUE");
  q.ret = static_cast<ReturnKind>(9);
  EXPECT_EQ(validate_error(q), "unknown RETURN kind '9'");
}

// Without a schema, a plain column, FIRST or LAST falls back to multiclass. With one, the column's
// type decides: boolean gives binary, number and datetime give regression, and the rest stay
// multiclass. An unknown table or unlisted column also falls back to multiclass instead of raising
// an error. Other forms decide by themselves, with or without a schema: comparisons are binary,
// arithmetic is regression. CLASSIFY overrides the column type, RANK TOP turns SUM into a ranking,
// and HORIZONS 2 wins over RANK TOP and gives forecasting.
TEST(TaskWithSchema, ColumnTypesDecide) {
  struct Case {
    std::string query;
    TaskType with_schema;
    TaskType query_only;
  };
  using T = TaskType;
  const Case kCases[] = {
      {"PREDICT customers.vip", T::BinaryClassification, T::MulticlassClassification},
      {"PREDICT customers.age", T::Regression, T::MulticlassClassification},
      {"PREDICT customers.signup_date", T::Regression, T::MulticlassClassification},
      {"PREDICT customers.segment", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT customers.name", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT products.product_id", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT shops.size", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT :p FROM customers", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT FIRST(orders.amount) FROM customers", T::Regression, T::MulticlassClassification},
      {"PREDICT LAST(orders.status) FROM customers", T::MulticlassClassification,
       T::MulticlassClassification},
      {"PREDICT LAST(orders.customer_id) FROM customers", T::MulticlassClassification,
       T::MulticlassClassification},
      {"PREDICT EXISTS(orders.*) FROM customers", T::BinaryClassification, T::BinaryClassification},
      {"PREDICT ARRAY_AGG(orders.status) FROM customers", T::MultilabelRanking,
       T::MultilabelRanking},
      {"PREDICT AVG(orders.amount) FROM customers", T::Regression, T::Regression},
      {"PREDICT COUNT_DISTINCT(orders.status) FROM customers", T::Regression, T::Regression},
      {"PREDICT customers.age > 30", T::BinaryClassification, T::BinaryClassification},
      {"PREDICT NOT customers.vip = TRUE", T::BinaryClassification, T::BinaryClassification},
      {"PREDICT customers.age * 2", T::Regression, T::Regression},
      {"PREDICT TRUE FROM customers", T::BinaryClassification, T::BinaryClassification},
      {"PREDICT 1 FROM customers", T::Regression, T::Regression},
      {"PREDICT customers.age CLASSIFY", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT customers.vip CLASSIFY", T::MulticlassClassification, T::MulticlassClassification},
      {"PREDICT SUM(orders.amount) OVER (RANK TOP 3) FROM customers", T::MultilabelRanking,
       T::MultilabelRanking},
      {"PREDICT SUM(orders.amount) OVER (30 DAYS FOLLOWING HORIZONS 2 RANK TOP 3) "
       "FROM customers",
       T::Forecasting, T::Forecasting},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // Both calls get the same unvalidated query, so a difference between the results can come only
    // from the schema.
    const ParsedQuery q = parse(c.query);
    EXPECT_EQ(task_type(q, shop()), c.with_schema);
    EXPECT_EQ(task_type(q), c.query_only);
  }
}

}  // namespace
}  // namespace relql
