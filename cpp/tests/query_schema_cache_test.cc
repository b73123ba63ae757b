// The schema cache behind relql_analyze: the same text gives the same loaded
// schema; different texts (however alike) never share one; failures are
// reported exactly as without the cache and never kept; eviction and many
// threads at once change nothing in any result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/schema.h"
#include "query_analysis_fixtures.h"
#include "vaduz_u.h"

namespace relql {
namespace {

using relql_test::kShopSchema;

bool same_schema(const Schema& a, const Schema& b) {
  if (a.tables.size() != b.tables.size() || a.links.size() != b.links.size()) return false;
  for (size_t i = 0; i < a.tables.size(); ++i) {
    const TableDef &x = a.tables[i], &y = b.tables[i];
    if (x.name != y.name || x.primary_key != y.primary_key || x.time_column != y.time_column ||
        x.columns.size() != y.columns.size())
      return false;
    for (size_t c = 0; c < x.columns.size(); ++c) {
      if (x.columns[c].name != y.columns[c].name || x.columns[c].type != y.columns[c].type)
        return false;
    }
  }
  for (size_t i = 0; i < a.links.size(); ++i) {
    const LinkDef &x = a.links[i], &y = b.links[i];
    if (x.from_table != y.from_table || x.fk_column != y.fk_column || x.to_table != y.to_table)
      return false;
  }
  return true;
}

// The shop schema with one byte of the first column name replaced: every
// variant has the shop schema's length and differs from it (and from the
// others) in a single byte.
std::string variant(int i) {
  std::string s = kShopSchema;
  const size_t at = s.find("customer_id\", \"type\"");
  EXPECT_NE(at, std::string::npos);
  s[at] = static_cast<char>('A' + i);
  return s;
}

std::string result_of(const std::string& query, const std::string& schema) {
  std::vector<char> out(1 << 16), err(512);
  const int rc = relql_analyze(query.c_str(), schema.c_str(), nullptr, out.data(), out.size(),
                               err.data(), err.size());
  return rc == 0 ? std::string(out.data()) : "rc " + std::to_string(rc) + ": " + err.data();
}

TEST(SchemaCache, SameTextGivesTheSameLoadedSchema) {
  const std::string text = variant(0);
  const std::shared_ptr<const Schema> a = schema_from_json_cached(text);
  // Another buffer holding the same bytes.
  const std::string copy(text.begin(), text.end());
  const std::shared_ptr<const Schema> b = schema_from_json_cached(copy);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(same_schema(*a, schema_from_json(text)));
}

TEST(SchemaCache, AlikeTextsNeverShare) {
  // Same length, one byte apart at the start, in the middle and at the end;
  // a prefix of another.
  const std::string texts[] = {kShopSchema,        " " + kShopSchema,   "\t" + kShopSchema,
                               variant(1),         variant(2),          kShopSchema + " ",
                               kShopSchema + "\n", kShopSchema + " \n", R"({"tables":[]})",
                               R"({"tables":[] })"};
  std::vector<std::shared_ptr<const Schema>> loaded;
  for (const std::string& t : texts) {
    std::shared_ptr<const Schema> s;
    try {
      s = schema_from_json_cached(t);
    } catch (const SchemaError& e) {
      ADD_FAILURE() << e.what() << " for " << t;
      continue;
    }
    EXPECT_TRUE(same_schema(*s, schema_from_json(t))) << t;
    for (const auto& other : loaded) EXPECT_NE(s.get(), other.get()) << t;
    loaded.push_back(s);
  }
  // The variants really load different schemas.
  ASSERT_EQ(loaded.size(), std::size(texts));
  EXPECT_NE(loaded[3]->tables[0].columns[0].name, loaded[4]->tables[0].columns[0].name);
}

TEST(SchemaCache, FailuresAreReportedAsWithoutTheCacheAndNeverKept) {
  const std::string kBad[] = {"", "[1, 2]", "{\"tables\": [{\"name\": \"\"}]}", "{\"tables\": [",
                              "{\"tables\": [{\"columns\": []}]}"};
  for (const std::string& text : kBad) {
    std::string want;
    try {
      schema_from_json(text);
      ADD_FAILURE() << "loads: " << text;
    } catch (const SchemaError& e) {
      want = e.what();
    }
    for (int round = 0; round < 2; ++round) {
      try {
        schema_from_json_cached(text);
        ADD_FAILURE() << "loads through the cache: " << text;
      } catch (const SchemaError& e) {
        EXPECT_EQ(want, e.what()) << text;
      }
    }
  }
  // The analysis reports them with the same prefix and text as always.
  EXPECT_EQ(result_of("PREDICT customers.age", "[1, 2]"),
            "rc 1: schema: schema JSON must be an object");
  EXPECT_EQ(result_of("PREDICT customers.age", "[1, 2]"),
            "rc 1: schema: schema JSON must be an object");
}

TEST(SchemaCache, EvictionKeepsEveryResultRight) {
  // More distinct texts than entries, in rounds and in reverse, so texts are
  // evicted and loaded again.
  const int n = static_cast<int>(kSchemaCacheEntries) + 3;
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(variant(i));
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < n; ++k) {
      const int i = round == 1 ? n - 1 - k : k;
      const std::shared_ptr<const Schema> s = schema_from_json_cached(texts[i]);
      EXPECT_EQ(s->tables[0].columns[0].name[0], static_cast<char>('A' + i)) << i;
      EXPECT_TRUE(same_schema(*s, schema_from_json(texts[i]))) << i;
    }
  }
  // A schema handed out before its eviction stays whole.
  const std::shared_ptr<const Schema> held = schema_from_json_cached(texts[0]);
  for (int i = 1; i < n; ++i) schema_from_json_cached(texts[i]);
  EXPECT_EQ(held->tables[0].columns[0].name[0], 'A');
  EXPECT_TRUE(same_schema(*held, schema_from_json(texts[0])));
}

TEST(SchemaCache, OversizedTextsAreLoadedButNotKept) {
  const std::string big = kShopSchema + std::string(kSchemaCacheMaxBytes, ' ');
  const std::shared_ptr<const Schema> a = schema_from_json_cached(big);
  const std::shared_ptr<const Schema> b = schema_from_json_cached(big);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(same_schema(*a, *b));
  EXPECT_TRUE(same_schema(*a, schema_from_json(kShopSchema)));
}

TEST(SchemaCache, AnalysesOfAlikeSchemasStayApart) {
  // One byte apart: "boolean" against "Boolean" (not a type name).
  std::string typed = kShopSchema;
  const size_t at = typed.find("\"boolean\"");
  ASSERT_NE(at, std::string::npos);
  std::string untyped = typed;
  untyped[at + 1] = 'B';
  const std::string q = "PREDICT customers.vip";
  const std::string a = result_of(q, typed), b = result_of(q, untyped);
  EXPECT_NE(a.find("\"task_type\":\"binary_classification\",\"plan\""), std::string::npos) << a;
  EXPECT_NE(a, b);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result_of(q, untyped), b);
    EXPECT_EQ(result_of(q, typed), a);
  }
}

// Many threads, more texts than entries: every analysis equals the one made
// alone, and every loaded schema is that of its own text.
TEST(SchemaCache, ConcurrentTextsNeverMix) {
  const int n = static_cast<int>(kSchemaCacheEntries) + 4;
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(variant(i));
  const std::string q =
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
      "WHERE customers.age > 30";
  std::vector<std::string> expected;
  for (const std::string& t : texts) expected.push_back(result_of(q, t));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 120; ++i) {
        const int k = (i * (t + 1) + t) % n;
        if (result_of(q, texts[k]) != expected[k]) ++mismatches;
        const std::shared_ptr<const Schema> s = schema_from_json_cached(texts[k]);
        if (s->tables[0].columns[0].name[0] != static_cast<char>('A' + k)) ++mismatches;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace relql
