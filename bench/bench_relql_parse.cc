// relql_parse throughput on a mix of realistic queries, single thread:
// queries per second and MB/s of query text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/json_out.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "vaduz_u.h"

namespace {

// Built once, on the first call, and shared by reference with all the benchmarks below. Position
// matters: the stage benchmarks take element 0, so putting another query first changes what they
// measure.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> kQueries = {
      "PREDICT COUNT(orders.*) OVER (30 DAYS FOLLOWING) > 0 FROM customers "
      "WHERE customers.age >= 18 RETURN PROBABILITY",
      "PREDICT customers.churned",
      "PREDICT SUM(transactions.amount) OVER (RANGE BETWEEN NOW AND 90 DAYS "
      "FOLLOWING) FROM accounts a WHERE a.status = 'active' AND a.region IN "
      "('EU', 'US') RETURN EXPECTED VALUE",
      "PREDICT LIST_DISTINCT(purchases.item_id) OVER (RANK TOP 10) FROM users "
      "WHERE COUNT(purchases.*) OVER (UNBOUNDED PRECEDING) >= 3 AS OF :cutoff",
      "EXPLAIN PLAN FORMAT JSON PREDICT AVG(visits.duration) OVER w FROM "
      "patients p WHERE p.age IS NULL OR p.age > 65 WINDOW w AS (RANGE "
      "BETWEEN NOW AND 4 WEEKS FOLLOWING HORIZONS 4 STEP 1 WEEK)",
      "PREDICT FIRST(tickets.category) FROM customers ASSUMING "
      "customers.plan = 'premium' AS OF 2024-06-30 ABLATE TABLE sessions",
      "PREDICT CASE WHEN l.amount > 10000 THEN 1 ELSE COALESCE(l.score, 0) END "
      "* 2.5 FROM loans l WHERE l.opened >= 2023-01-01 AND l.product NOT LIKE "
      "'test%'",
      "PREDICT EXISTS(orders.* WHERE orders.total > 100) OVER (7 DAYS "
      "FOLLOWING) FROM customers c WHERE NOT c.email ENDS WITH '@example.com' "
      "-- weekly repeat buyers\n RETURN PROBABILITY",
  };
  return kQueries;
}

// The whole exported call (parse, JSON, copy) over the mix.
void BM_RelqlParse(benchmark::State& state) {
  const std::vector<std::string>& qs = queries();
  // Allocated once and reused for each call, so the timed loop does not pay for a fresh 64 KiB
  // buffer.
  std::vector<char> out(1 << 16);
  char err[512];
  // One untimed pass over the mix. A query that returns nonzero ends the benchmark here with its
  // own error text, which is why the timed loop keeps rc alive but does not test it.
  for (const std::string& q : qs) {
    if (relql_parse(q.c_str(), out.data(), out.size(), err, sizeof err) != 0) {
      state.SkipWithError(err);
      return;
    }
  }
  // Counted by hand because one iteration runs the whole mix: with 8 queries, 10 iterations give n
  // = 80. Both totals cover all iterations, so they are reported without multiplying by
  // state.iterations().
  size_t bytes = 0, n = 0;
  for (auto _ : state) {
    for (const std::string& q : qs) {
      const int rc = relql_parse(q.c_str(), out.data(), out.size(), err, sizeof err);
      benchmark::DoNotOptimize(rc);
      bytes += q.size();
      ++n;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RelqlParse);

// The stages on their own, on the first query of the mix.
void BM_Lex(benchmark::State& state) {
  const std::string& q = queries()[0];
  // The result is a temporary, so its destruction is timed along with the lexing.
  for (auto _ : state) benchmark::DoNotOptimize(relql::lex(q));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_Lex);

// Starts from the query text, not from the tokens BM_Lex produces, so the two timings are separate
// runs and not consecutive steps.
void BM_Parse(benchmark::State& state) {
  const std::string& q = queries()[0];
  for (auto _ : state) benchmark::DoNotOptimize(relql::parse(q));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_Parse);

// Also starts from the text. The result comes back as a return value, whereas relql_parse in
// BM_RelqlParse fills a caller's buffer.
void BM_ParseToJson(benchmark::State& state) {
  const std::string& q = queries()[0];
  for (auto _ : state) benchmark::DoNotOptimize(relql::parse_to_json(q));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_ParseToJson);

}  // namespace

BENCHMARK_MAIN();
