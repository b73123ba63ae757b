// The task a query poses, from the query alone (no schema).
#include "query/task.h"

namespace relql {

TaskType task_type(const ParsedQuery& q) {
  return infer_task(q, [](const Expr&) { return TaskType::MulticlassClassification; });
}

}  // namespace relql
