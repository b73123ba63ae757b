// The task a query poses, inferred from the query alone.
#pragma once

#include <optional>

#include "common/export.h"
#include "query/ast.h"

namespace relql {

// Forecasting for multi-horizon targets, then ranking, then CLASSIFY; nullopt
// when none of those applies.  Shared with the schema-aware inference.
std::optional<TaskType> task_from_query_options(const ParsedQuery& q);

// The query-only inference: the options above, then the target's kind.
// Requires a non-null target.  Never throws.
VADUZ_API TaskType task_type(const ParsedQuery& q);

inline std::string_view task_name(TaskType t) { return kTaskName[static_cast<int>(t)]; }

}  // namespace relql
