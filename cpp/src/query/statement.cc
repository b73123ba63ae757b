// RelQL statements: the clause grammar and the passes that run once the
// whole text is read (named windows, population, qualification, default
// frames, forecast count, ranking).
#include <cctype>
#include <limits>
#include <unordered_set>

#include "query/parser.h"
#include "query/walk.h"

namespace relql {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Words that begin a clause and so cannot be a FROM alias.  CLASSIFY is kept
// out as well: taking it as an alias would silently drop a CLASSIFY written
// after FROM instead of reporting that it is misplaced.
const std::unordered_set<std::string_view>& clauseStarters() {
  static const std::unordered_set<std::string_view> kWords = {
      "AS", "ABLATE", "RETURN", "WINDOW", "WHERE", "ASSUMING", "CLASSIFY"};
  return kWords;
}

bool is_blank(const std::string& text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void set_default_frame(Expr* agg, double start, double end) {
  Window w;
  w.start = start;
  w.end = end;
  w.implied = true;
  agg->window = w;
  agg->has_window = true;
}

// The statement grammar: prefix, head and clauses in any order.
void parseStatement(Parser& p, ParsedQuery& q, std::string& alias) {
  // prefix := [EXPLAIN [PLAN|CONTEXT|ANALYZE|ABLATION|ABLATE]
  //            [FORMAT (TEXT|JSON)]]
  if (p.accept("EXPLAIN")) {
    q.explain = true;
    if (p.accept("PLAN")) {
      q.explain_mode = ExplainMode::PLAN;
    } else if (p.accept("CONTEXT")) {
      q.explain_mode = ExplainMode::CONTEXT;
    } else if (p.accept("ANALYZE")) {
      q.explain_mode = ExplainMode::ANALYZE;
    } else if (p.accept("ABLATION") || p.accept("ABLATE")) {
      q.explain_mode = ExplainMode::ABLATION;
    }
    if (p.accept("FORMAT")) {
      if (p.accept("TEXT")) {
        q.format = ExplainFormat::TEXT;
      } else if (p.accept("JSON")) {
        q.format = ExplainFormat::JSON;
      } else {
        p.fail("expected TEXT or JSON after FORMAT", p.peek().pos);
      }
    }
  }

  // head := PREDICT expr [CLASSIFY] [FROM name [[AS] alias]]
  p.expect("PREDICT", "'PREDICT'");
  q.target = p.parseExpr();
  if (p.accept("CLASSIFY")) q.rank = RankMode::Classify;
  if (p.accept("FROM")) {
    q.entity_from_clause = true;
    q.entity_table = p.parseName("a table name after FROM");
    // An AS that begins AS OF belongs to the clause loop.
    if (p.peek().kind == "AS" && p.peekAt(1).kind != "OF") p.next();
    const std::string& k = p.peek().kind;
    if ((k == "IDENT" || softKeywords().count(k) != 0) && clauseStarters().count(k) == 0) {
      alias = p.next().text;
    }
  }

  bool seen_where = false, seen_assuming = false, seen_as_of = false, seen_return = false;
  for (;;) {
    const Token& t = p.peek();
    if (t.kind == "WHERE") {
      if (seen_where) p.fail("duplicate WHERE clause", t.pos);
      seen_where = true;
      p.next();
      q.where = p.parseExpr();
    } else if (t.kind == "ASSUMING") {
      if (seen_assuming) p.fail("duplicate ASSUMING clause", t.pos);
      seen_assuming = true;
      p.next();
      q.assuming = p.parseExpr();
    } else if (t.kind == "AS") {
      // AS OF (:name | DATE | NOW)
      if (seen_as_of) p.fail("duplicate AS OF clause", t.pos);
      seen_as_of = true;
      p.next();
      p.expect("OF", "'OF' after AS");
      q.has_as_of = true;
      if (p.accept(":")) {
        q.as_of_kind = AsOfKind::Param;
        q.as_of_value = p.parseName("a bind parameter name after ':'");
      } else if (p.peek().kind == "DATE") {
        q.as_of_kind = AsOfKind::Date;
        q.as_of_value = p.next().text;
      } else if (p.accept("NOW")) {
        q.as_of_kind = AsOfKind::Now;
      } else {
        p.fail("expected :param, a DATE, or NOW after AS OF", p.peek().pos);
      }
    } else if (t.kind == "ABLATE") {
      // ABLATE TABLE name, repeatable
      p.next();
      p.expect("TABLE", "'TABLE' after ABLATE");
      Ablation a;
      a.name = p.parseName("a table name after ABLATE TABLE");
      q.ablations.push_back(std::move(a));
    } else if (t.kind == "RETURN") {
      if (seen_return) p.fail("duplicate RETURN clause", t.pos);
      seen_return = true;
      p.next();
      q.has_ret = true;
      const Token& out = p.next();
      const std::string& k = out.kind;
      if (k == "EXPECTED") {
        p.expect("VALUE", "'VALUE' after EXPECTED");
        q.ret = ReturnKind::EXPECTED_VALUE;
      } else if (k == "PROBABILITY") {
        q.ret = ReturnKind::PROBABILITY;
      } else if (k == "CLASS") {
        q.ret = ReturnKind::CLASS;
      } else if (k == "DISTRIBUTION") {
        q.ret = ReturnKind::DISTRIBUTION;
      } else if (k == "MULTILABEL") {
        q.ret = ReturnKind::MULTILABEL;
      } else if (k == "MULTICLASS") {
        q.ret = ReturnKind::MULTICLASS;
      } else if (k == "QUANTILES" || k == "INTERVAL") {
        p.fail("RETURN " + k +
                   " is not supported: the model exposes a single point "
                   "estimate, not a distribution. Use RETURN EXPECTED VALUE "
                   "for a regression target.",
               out.pos);
      } else {
        p.fail("expected a RETURN output type, found " + k, out.pos);
      }
    } else if (t.kind == "WINDOW") {
      // WINDOW name AS ( window-spec ), repeatable with distinct names
      p.next();
      std::string name = p.parseName("a window name after WINDOW");
      if (q.windows.count(name) != 0) {
        p.fail("window '" + name + "' declared more than once", p.peek().pos);
      }
      p.expect("AS", "'AS' in WINDOW declaration");
      p.expect("(", "'(' to open a window spec");
      Window w = p.parseWindowSpec();
      p.expect(")", "')' to close a window spec");
      q.windows.emplace(std::move(name), w);
    } else {
      break;
    }
  }
  p.expect("EOF", "end of query");
}

}  // namespace

ParsedQuery parse(const std::string& text) {
  if (is_blank(text)) throw RelqlError("RelQL syntax error: empty query");
  Parser p(text, lex(text));
  ParsedQuery q;
  std::string alias;
  parseStatement(p, q, alias);

  // Named windows, resolved before default frames so that an aggregation
  // written OVER name never receives one.  Declaration may follow use.
  for (const ExprPtr& agg : p.pending_windows) {
    auto it = q.windows.find(agg->window_name);
    if (it == q.windows.end()) {
      p.fail("undeclared window '" + agg->window_name + "'", 0);
    }
    agg->window = it->second;
    agg->has_window = true;
  }

  std::vector<Expr*> nodes;
  // Population: without FROM, the single table the target names.
  if (!q.entity_from_clause) {
    collect_aggregations(q.target, AggFilters::Skip, nodes);
    if (!nodes.empty()) {
      p.fail(
          "an aggregate target needs a FROM clause to name the population "
          "(the aggregation's table is a linked table, not the population)",
          0);
    }
    collect_columns(q.target, nodes);
    std::string first;
    for (const Expr* n : nodes) {
      if (n->table.empty()) continue;
      if (first.empty()) {
        first = n->table;
      } else if (n->table != first) {
        p.fail("cannot infer the population: PREDICT spans tables '" + first + "' and '" +
                   n->table + "'; add a FROM clause",
               0);
      }
    }
    if (first.empty()) {
      p.fail(
          "cannot infer the population: PREDICT names no table; add a FROM "
          "clause",
          0);
    }
    q.entity_table = first;
  }

  // Qualification: bare names and the FROM alias mean the population table.
  nodes.clear();
  collect_columns(q.target, nodes);
  collect_columns(q.where, nodes);
  collect_columns(q.assuming, nodes);
  for (Expr* n : nodes) {
    if (n->table.empty() || (!alias.empty() && n->table == alias)) {
      n->table = q.entity_table;
    }
  }

  // Default frames: the future for the target and ASSUMING, the past for
  // WHERE.  Aggregations inside another aggregation's filter keep none.
  std::vector<Expr*> target_aggs;
  collect_aggregations(q.target, AggFilters::Skip, target_aggs);
  nodes.clear();
  collect_aggregations(q.assuming, AggFilters::Skip, nodes);
  for (Expr* a : target_aggs) {
    if (!a->has_window) set_default_frame(a, 0, kInf);
  }
  for (Expr* a : nodes) {
    if (!a->has_window) set_default_frame(a, 0, kInf);
  }
  nodes.clear();
  collect_aggregations(q.where, AggFilters::Skip, nodes);
  for (Expr* a : nodes) {
    if (!a->has_window) set_default_frame(a, -kInf, 0);
  }

  // Forecast count: the first multi-horizon aggregation of the target.
  for (const Expr* a : target_aggs) {
    if (a->window.horizons > 1) {
      q.has_num_forecasts = true;
      q.num_forecasts = a->window.horizons;
      break;
    }
  }

  // Ranking: every RANK TOP in the target must agree.
  for (const Expr* a : target_aggs) {
    if (!a->window.has_top_k) continue;
    if (q.has_top_k && q.top_k != a->window.top_k) {
      p.fail("conflicting RANK TOP values in one target", 0);
    }
    q.rank = RankMode::Rank;
    q.has_top_k = true;
    q.top_k = a->window.top_k;
  }
  return q;
}

}  // namespace relql
