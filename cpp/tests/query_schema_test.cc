/*
 * Loads schemas from small JSON texts and checks what comes out: the error message, the filled
 * tables and links, or the result of a lookup. Loading is strict about the outer object and about
 * table names, but lenient elsewhere, where a missing or mistyped part turns into an empty string,
 * an empty list or the unknown type. Lookups then work on the loaded schema by exact name and hand
 * back pointers into it, so the schema has to outlive them.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/schema.h"

namespace relql {
namespace {

// Returns the loader's message, or a marker that differs from the expected messages when loading
// succeeds. Only SchemaError is caught; another exception type escapes and fails the test.
std::string error_of(const std::string& text) {
  try {
    schema_from_json(text);
  } catch (const SchemaError& e) {
    return e.what();
  }
  return "(no error)";
}

// The offset counts the bytes read before the failure: the cut-off text is 11 characters long, so
// its end is reported as offset 11. A name that is empty, a number or absent, and a table entry
// that is not an object, all give the same message.
TEST(Schema, LoadFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case kCases[] = {
      {"[]", "schema JSON must be an object"},
      {"42", "schema JSON must be an object"},
      {"{\"tables\":[", "JSON at offset 11: unexpected end of input"},
      {R"({"tables":[{"name":""}]})", "a table has no name"},
      {R"({"tables":[{"name":7}]})", "a table has no name"},
      {R"({"tables":[{"primary_key":"id"}]})", "a table has no name"},
      {R"({"tables":[{"name":"a"},"b"]})", "a table has no name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(Schema, MissingOrMistypedCollectionsAreEmpty) {
  for (const char* text : {"{}", R"({"tables":{},"links":"x"})", R"({"tables":null,"links":3})",
                           R"({"tables":"t","links":{}})", R"({"tables":[]})"}) {
    SCOPED_TRACE(text);
    const Schema s = schema_from_json(text);
    EXPECT_TRUE(s.tables.empty());
    EXPECT_TRUE(s.links.empty());
  }
}

// Malformed columns and links are kept as blank entries instead of being skipped, so positions
// still match the JSON arrays.
TEST(Schema, LoadsTablesColumnsAndLinks) {
  const Schema s = schema_from_json(R"({
    "tables": [
      {"name": "customers", "primary_key": "customer_id", "time_column": 5,
       "columns": [{"name": "age", "type": "number"}, {"name": "vip", "type": "boolean"},
                   {"name": "seg", "type": "categorical"}, {"name": "bio", "type": "text"},
                   {"name": "joined", "type": "datetime"}, {"name": "x", "type": "Number"},
                   {"name": "y", "type": "num"}, {"name": "z"}, {"type": "number"}, 17]},
      {"name": "orders", "primary_key": "order_id", "time_column": "ts", "columns": {}}
    ],
    "links": [{"from_table": "orders", "fk_column": "customer_id", "to_table": "customers",
               "extra": true},
              "junk", {"from_table": 3}]
  })");
  // Stops the test here on a wrong count, since both tables are indexed below.
  ASSERT_EQ(s.tables.size(), 2u);
  const TableDef& c = s.tables[0];
  EXPECT_EQ(c.name, "customers");
  EXPECT_EQ(c.primary_key, "customer_id");
  // The JSON holds the number 5 here, and a non-string value reads as absent.
  EXPECT_EQ(c.time_column, "");
  // Type names match exactly: "Number" and "num" both load as Unknown. The ninth column has a type
  // but no name, and the tenth is the bare number 17.
  const ValueType kTypes[] = {ValueType::Number,  ValueType::Boolean,  ValueType::Categorical,
                              ValueType::Text,    ValueType::Datetime, ValueType::Unknown,
                              ValueType::Unknown, ValueType::Unknown,  ValueType::Number,
                              ValueType::Unknown};
  const char* kNames[] = {"age", "vip", "seg", "bio", "joined", "x", "y", "z", "", ""};
  ASSERT_EQ(c.columns.size(), 10u);
  for (size_t i = 0; i < c.columns.size(); ++i) {
    EXPECT_EQ(c.columns[i].name, kNames[i]) << i;
    EXPECT_EQ(c.columns[i].type, kTypes[i]) << i;
  }
  EXPECT_EQ(s.tables[1].time_column, "ts");
  EXPECT_TRUE(s.tables[1].columns.empty());

  ASSERT_EQ(s.links.size(), 3u);
  EXPECT_EQ(s.links[0].from_table, "orders");
  EXPECT_EQ(s.links[0].fk_column, "customer_id");
  EXPECT_EQ(s.links[0].to_table, "customers");
  // The string "junk" and the link with a numeric from_table both load as links with three empty
  // fields.
  for (int i : {1, 2}) {
    EXPECT_EQ(s.links[i].from_table, "");
    EXPECT_EQ(s.links[i].fk_column, "");
    EXPECT_EQ(s.links[i].to_table, "");
  }
}

// Duplicate table and column names load without an error, and a lookup returns the earliest one.
// Case and trailing spaces count, so "T" and "t " find nothing.
TEST(Schema, LookupsReturnFirstExactMatch) {
  const Schema s = schema_from_json(R"({
    "tables": [
      {"name": "t", "primary_key": "id", "columns": [{"name": "a", "type": "text"},
                                                     {"name": "a", "type": "number"}]},
      {"name": "t", "primary_key": "other"},
      {"name": "u"}
    ],
    "links": [{"from_table": "u", "fk_column": "t_id", "to_table": "t"},
              {"from_table": "t", "fk_column": "u_id", "to_table": "u"},
              {"from_table": "u", "fk_column": "t_id2", "to_table": "t"}]
  })");
  ASSERT_NE(s.table("t"), nullptr);
  // Comparing addresses proves which duplicate was found, and that the result points into the
  // schema and is not a copy.
  EXPECT_EQ(s.table("t"), &s.tables[0]);
  EXPECT_EQ(s.table("T"), nullptr);
  EXPECT_EQ(s.table("t "), nullptr);
  EXPECT_EQ(s.table(""), nullptr);

  const TableDef& t = *s.table("t");
  ASSERT_NE(t.column("a"), nullptr);
  EXPECT_EQ(t.column("a")->type, ValueType::Text);
  EXPECT_EQ(t.column("id"), nullptr);  // a primary key not among the columns
  EXPECT_EQ(t.column("A"), nullptr);

  // Matching links come back in schema order, here the first and third; the second starts at t.
  const auto from_u = s.links_from("u");
  ASSERT_EQ(from_u.size(), 2u);
  EXPECT_EQ(from_u[0], &s.links[0]);
  EXPECT_EQ(from_u[1], &s.links[2]);
  ASSERT_EQ(s.links_from("t").size(), 1u);  // links into t are not links from t
  EXPECT_EQ(s.links_from("t")[0]->fk_column, "u_id");
  EXPECT_TRUE(s.links_from("v").empty());
}

// Fixes the numeric order of the enum from 0 for number to 5 for unknown, so reordering its values
// breaks this test. Numbers outside that range also read as unknown.
TEST(Schema, ValueTypeNames) {
  const char* kNames[] = {"number", "text", "boolean", "datetime", "categorical", "unknown"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(value_type_name(static_cast<ValueType>(i)), kNames[i]);
  }
  EXPECT_STREQ(value_type_name(static_cast<ValueType>(6)), "unknown");
  EXPECT_STREQ(value_type_name(static_cast<ValueType>(-1)), "unknown");
  EXPECT_STREQ(value_type_name(static_cast<ValueType>(1000)), "unknown");
}

}  // namespace
}  // namespace relql
