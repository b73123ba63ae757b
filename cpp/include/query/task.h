// The task a query poses.  One set of rules serves the query-only inference
// and the schema-aware one; they differ only in how a plain column, a
// parameter or a FIRST / LAST target is decided.
#pragma once

#include <optional>

#include "query/ast.h"

namespace relql {

// Forecasting for multi-horizon targets, then ranking, then CLASSIFY; nullopt
// when none of those applies.
inline std::optional<TaskType> task_from_query_options(const ParsedQuery& q) {
  if (q.has_num_forecasts) return TaskType::Forecasting;
  if (q.rank == RankMode::Rank) return TaskType::MultilabelRanking;
  if (q.rank == RankMode::Classify) return TaskType::MulticlassClassification;
  return std::nullopt;
}

// The options above, then the target's kind.  `column_task(node)` decides
// Col and Param targets and FIRST / LAST aggregations.  Requires a non-null
// target.
template <class ColumnTask>
TaskType infer_task(const ParsedQuery& q, ColumnTask&& column_task) {
  if (auto t = task_from_query_options(q)) return *t;
  const Expr& e = *q.target;
  switch (e.kind) {
    case ExprKind::Cond:
    case ExprKind::Logic:
    case ExprKind::Not:
      return TaskType::BinaryClassification;
    case ExprKind::Arith:
    case ExprKind::Func:
    case ExprKind::Case:
      return TaskType::Regression;
    case ExprKind::Lit:
      return e.value.kind == LitKind::Bool ? TaskType::BinaryClassification : TaskType::Regression;
    case ExprKind::Agg:
      switch (e.func) {
        case AggFunc::EXISTS:
          return TaskType::BinaryClassification;
        case AggFunc::LIST_DISTINCT:
        case AggFunc::ARRAY_AGG:
          return TaskType::MultilabelRanking;
        case AggFunc::FIRST:
        case AggFunc::LAST:
          return column_task(e);
        default:
          return TaskType::Regression;
      }
    case ExprKind::Col:
    case ExprKind::Param:
      return column_task(e);
  }
  return TaskType::MulticlassClassification;
}

// The query-only inference: without a schema every column is a class label.
// Requires a non-null target.  Never throws.
TaskType task_type(const ParsedQuery& q);

inline std::string_view task_name(TaskType t) { return kTaskName[static_cast<int>(t)]; }

}  // namespace relql
