// Validation against a schema and schema-aware task inference.
#include "query/validate.h"

#include <algorithm>
#include <cmath>

#include "query/render.h"
#include "query/task.h"
#include "query/walk.h"

namespace relql {

namespace {

// A frame bound in a message: truncated toward zero, or inf / -inf.
std::string bound_text(double x) {
  // An infinity has no integer value, so it must be named before the truncation to a 64-bit
  // integer is attempted.
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return std::to_string(trunc_to_i64(x));
}

std::string return_kind_name(ReturnKind r) {
  const auto i = static_cast<size_t>(r);
  // A negative value would wrap to a huge size_t, so this one comparison keeps both ends out of
  // the name array.
  if (i < std::size(kReturnKindName)) return std::string(kReturnKindName[i]);
  // Only a native caller can set an out-of-range kind; it is reported as
  // unknown under its number.
  return std::to_string(static_cast<int32_t>(r));
}

// Tells whether an aggregate may name a foreign-key column. These four count or collect values
// rather than compute with them; walk_columns hands the result to check_column as fk_ok.
bool fk_aggregation(AggFunc f) {
  return f == AggFunc::COUNT || f == AggFunc::COUNT_DISTINCT || f == AggFunc::LIST_DISTINCT ||
         f == AggFunc::ARRAY_AGG;
}

// Plain columns and FIRST / LAST targets: the column's type decides.  A
// column the schema does not list (a key, a link column, a parameter) is
// treated as a class label.
TaskType task_from_column(const Expr& e, const Schema& schema) {
  // An unknown table ends in the same fallback as an unlisted column, so this lookup does not
  // throw; rejecting bad names is left to check_column.
  const TableDef* t = schema.table(e.table);
  const ColumnDef* c = t != nullptr ? t->column(e.column) : nullptr;
  if (c == nullptr) return TaskType::MulticlassClassification;
  switch (c->type) {
    case ValueType::Number:
    case ValueType::Datetime:
      return TaskType::Regression;
    case ValueType::Boolean:
      return TaskType::BinaryClassification;
    default:
      return TaskType::MulticlassClassification;
  }
}

}  // namespace

// Maps the name of a RETURN kind to the tasks it can be used with. validate looks names up here
// and rejects one without an entry, so a new kind needs a row as well as a name. Regression and
// Forecasting appear only under EXPECTED_VALUE.
const std::map<std::string, std::set<TaskType>>& return_compatibility() {
  using T = TaskType;
  static const std::map<std::string, std::set<TaskType>> table = {
      {"EXPECTED_VALUE", {T::Regression, T::BinaryClassification, T::Forecasting}},
      {"PROBABILITY", {T::BinaryClassification}},
      {"CLASS", {T::BinaryClassification, T::MulticlassClassification}},
      {"DISTRIBUTION", {T::BinaryClassification, T::MulticlassClassification}},
      {"MULTILABEL", {T::MultilabelRanking}},
      {"MULTICLASS", {T::MulticlassClassification}},
  };
  return table;
}

// Accepts a column at the first rule that fits and throws if none does. The flags widen the choice
// for the caller: '*', the primary key, or a foreign key on a link leaving this table.
void check_column(const Expr& node, const Schema& schema, bool star_ok, bool pk_ok, bool fk_ok) {
  const TableDef* t = schema.table(node.table);
  if (t == nullptr) throw ValidationError("unknown table '" + node.table + "'");
  if (node.column == "*") {
    if (star_ok) return;
    throw ValidationError(node.table + ".*: '*' not allowed here");
  }
  // A listed column passes whatever the flags say; pk_ok and fk_ok matter only for key columns
  // that the table does not list.
  if (t->column(node.column) != nullptr) return;
  if (pk_ok && !t->primary_key.empty() && t->primary_key == node.column) return;
  if (fk_ok) {
    for (const LinkDef* l : schema.links_from(node.table)) {
      if (l->fk_column == node.column) return;
    }
  }
  throw ValidationError("unknown column '" + node.column + "' on table '" + node.table + "'");
}

void walk_columns(const ExprPtr& node, const Schema& schema) {
  if (node == nullptr) return;
  const Expr& e = *node;
  if (e.kind == ExprKind::Agg) {
    // This call comes first because it throws on an unknown table, which is what allows t to be
    // dereferenced below without a null check.
    check_column(e, schema, /*star_ok=*/true, /*pk_ok=*/false, fk_aggregation(e.func));
    // A written frame needs timestamps; an implied one is the caller's
    // default and is checked nowhere else.
    const TableDef* t = schema.table(e.table);
    if (e.has_window && !e.window.implied && t->time_column.empty()) {
      throw ValidationError("windowed aggregation over '" + e.table +
                            "', which has no time_column");
    }
  } else if (e.kind == ExprKind::Col) {
    check_column(e, schema, /*star_ok=*/false, /*pk_ok=*/true, /*fk_ok=*/false);
  }
  // Aggregates are descended into as well, so columns nested inside them go through the same
  // checks.
  for_each_child(e, [&](const ExprPtr& c) { walk_columns(c, schema); });
}

// Shares infer_task with the schema-free overload; the difference is the callback, which here
// consults the column's type instead of answering multiclass each time.
TaskType task_type(const ParsedQuery& q, const Schema& schema) {
  return infer_task(q, [&](const Expr& e) { return task_from_column(e, schema); });
}

// Throws at the first rule broken, in the order entity, target, WHERE, ASSUMING, RETURN. On
// success it returns a copy in which entity_column holds the primary key; the other passes only
// read the query.
ParsedQuery validate(const ParsedQuery& q, const Schema& schema) {
  const TableDef* entity = schema.table(q.entity_table);
  if (entity == nullptr) {
    throw ValidationError(
        "unknown entity table '" + q.entity_table + "' (" +
        (q.entity_from_clause ? "named by FROM" : "inferred from the PREDICT target") + ")");
  }
  const std::string& pk = entity->primary_key;
  if (pk.empty()) {
    throw ValidationError("table '" + q.entity_table +
                          "' declares no primary key, so it cannot be a population");
  }
  // An empty entity_column is accepted and filled in below; a name that was given must match the
  // primary key exactly.
  if (!q.entity_column.empty() && q.entity_column != pk) {
    throw ValidationError(q.entity_table + "." + q.entity_column + ": '" + q.entity_column +
                          "' is not the primary key of '" + q.entity_table + "' (expected '" + pk +
                          "')");
  }
  ParsedQuery out = q;
  out.entity_column = pk;

  walk_columns(out.target, schema);
  std::vector<Expr*> aggs;
  collect_aggregations(out.target, AggFilters::Include, aggs);
  for (const Expr* a : aggs) {
    // A start of exactly 0 passes because the interval is open at its lower end. A frame of (0,
    // 30] is accepted, while (-7, 0] or one starting at -inf is refused.
    if (a->has_window && a->window.start < 0) {
      throw ValidationError("target window (" + bound_text(a->window.start) + ", " +
                            bound_text(a->window.end) + "] must be future-facing (start >= 0)");
    }
  }

  // The pairs point at the members of out, so one loop serves both clauses and the name is there
  // for the error text.
  const std::pair<const ExprPtr*, const char*> clauses[] = {{&out.where, "WHERE"},
                                                            {&out.assuming, "ASSUMING"}};
  for (const auto& [clause, name] : clauses) {
    if (*clause == nullptr) continue;
    walk_columns(*clause, schema);
    // The collector appends, so the list must be emptied first. Otherwise the target's aggregates,
    // which may have several horizons, would be rejected here as part of this clause.
    aggs.clear();
    collect_aggregations(*clause, AggFilters::Include, aggs);
    for (const Expr* a : aggs) {
      if (a->has_window && a->window.horizons > 1) {
        throw ValidationError(
            std::string("HORIZONS > 1 is only allowed on the PREDICT target, not in ") + name);
      }
    }
  }

  // Inference runs after the column checks, so a misspelt column has already been reported and
  // cannot slip through as a class label.
  const TaskType task = task_type(out, schema);
  if (out.has_ret) {
    const std::string name = return_kind_name(out.ret);
    const auto& table = return_compatibility();
    auto it = table.find(name);
    if (it == table.end()) throw ValidationError("unknown RETURN kind '" + name + "'");
    // For example, RETURN PROBABILITY on a target inferred as Regression fails here, and the
    // message lists the one task that kind allows.
    if (it->second.count(task) == 0) {
      std::vector<std::string> allowed;
      for (TaskType t : it->second) allowed.emplace_back(task_name(t));
      // The set is ordered by enum value; sorting the names keeps the message independent of how
      // the enum is laid out.
      std::sort(allowed.begin(), allowed.end());
      std::string list;
      for (size_t i = 0; i < allowed.size(); ++i) list += (i ? ", " : "") + allowed[i];
      throw ValidationError("RETURN " + name + " is not compatible with inferred task '" +
                            std::string(task_name(task)) + "' (allowed tasks: " + list + ")");
    }
  }
  return out;
}

}  // namespace relql
