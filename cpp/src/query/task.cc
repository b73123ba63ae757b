// The task a query poses, from the query alone (no schema).
#include "query/task.h"

namespace relql {

std::optional<TaskType> task_from_query_options(const ParsedQuery& q) {
  if (q.has_num_forecasts) return TaskType::Forecasting;
  if (q.rank == RankMode::Rank) return TaskType::MultilabelRanking;
  if (q.rank == RankMode::Classify) return TaskType::MulticlassClassification;
  return std::nullopt;
}

TaskType task_type(const ParsedQuery& q) {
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
          return TaskType::MulticlassClassification;
        default:
          return TaskType::Regression;
      }
    case ExprKind::Col:
    case ExprKind::Param:
      return TaskType::MulticlassClassification;
  }
  return TaskType::MulticlassClassification;
}

}  // namespace relql
