// relql_analyze throughput for a typical query over a schema of 50 tables
// (8 columns each, 49 links), on one thread.  The whole call is measured, as a
// host makes it: the same schema text with every call, query parsed,
// validated, bound, planned and written into the caller's buffer.
//
//   BM_RelqlAnalyze        the full exported call
//   BM_SchemaFromJson      schema loading alone (what a call costs when its
//                          schema text is not one the analysis has seen)
//   BM_AnalyzeSmallSchema  the same query against a 4-table schema
//   BM_AnalyzeTwoSchemas   calls alternating between two schema texts
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/schema.h"
#include "vaduz_u.h"

namespace {

// Table 0 is the population ("customers"); every other table k is "table_k",
// links to it and carries a timestamp.  With ids 0..49 the query's tables sit
// at the end of the list, the linear lookups' worst case.
std::vector<int> ids_upto(int n) {
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

std::string make_schema(const std::vector<int>& ids) {
  static const char* kTypes[] = {"number", "text",     "boolean", "categorical",
                                 "number", "datetime", "number",  "text"};
  std::string s = R"({"tables":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    const int t = ids[i];
    const std::string name = t == 0 ? "customers" : "table_" + std::to_string(t);
    if (i) s += ',';
    s += R"({"name":")" + name + R"(","primary_key":"id","time_column":"ts","columns":[)";
    s += R"({"name":"id","type":"number"},{"name":"ts","type":"datetime"})";
    for (int c = 0; c < 6; ++c) {
      s += R"(,{"name":"col_)" + std::to_string(c) + R"(","type":")" + kTypes[c] + R"("})";
    }
    s += "]}";
  }
  s += R"(],"links":[)";
  bool first = true;
  for (int t : ids) {
    if (t == 0) continue;
    if (!first) s += ',';
    first = false;
    s += R"({"from_table":"table_)" + std::to_string(t) +
         R"(","fk_column":"customer_id","to_table":"customers"})";
  }
  s += "]}";
  return s;
}

// Aggregations over tables near the end of the list (the linear lookups'
// worst case), a WHERE with a parameter and a window, and a counterfactual.
const char kQuery[] =
    "PREDICT SUM(table_48.col_0 WHERE table_48.col_3 = 'paid') OVER (30 DAYS FOLLOWING) > 100 "
    "FROM customers "
    "WHERE customers.col_0 >= :min_age "
    "AND COUNT(table_49.*) OVER (90 DAYS PRECEDING) > 2 "
    "ASSUMING customers.col_3 = 'gold' "
    "RETURN PROBABILITY";
const char kParams[] = R"({"min_age": 18})";

void run(benchmark::State& state, const std::string& schema) {
  std::vector<char> out(1 << 16);
  char err[256];
  for (auto _ : state) {
    const int rc =
        relql_analyze(kQuery, schema.c_str(), kParams, out.data(), out.size(), err, sizeof err);
    if (rc != 0) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["schema_bytes"] = static_cast<double>(schema.size());
}

void BM_RelqlAnalyze(benchmark::State& state) { run(state, make_schema(ids_upto(50))); }
BENCHMARK(BM_RelqlAnalyze);

void BM_AnalyzeSmallSchema(benchmark::State& state) { run(state, make_schema({0, 1, 48, 49})); }
BENCHMARK(BM_AnalyzeSmallSchema);

// Two hosts (or two databases) interleaved: both texts stay loaded.
void BM_AnalyzeTwoSchemas(benchmark::State& state) {
  const std::string a = make_schema(ids_upto(50)), b = make_schema(ids_upto(50)) + " ";
  std::vector<char> out(1 << 16);
  char err[256];
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const int rc = relql_analyze(kQuery, (flip ? a : b).c_str(), kParams, out.data(), out.size(),
                                 err, sizeof err);
    if (rc != 0) {
      state.SkipWithError(err);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnalyzeTwoSchemas);

void BM_SchemaFromJson(benchmark::State& state) {
  const std::string schema = make_schema(ids_upto(50));
  for (auto _ : state) {
    relql::Schema s = relql::schema_from_json(schema);
    benchmark::DoNotOptimize(s.tables.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchemaFromJson);

}  // namespace

BENCHMARK_MAIN();
