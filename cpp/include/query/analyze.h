// The analysis pipeline: schema, parse, validate, bind, task, plan.
#pragma once

#include <string>

#include "common/export.h"

namespace relql {

// {"query":<bound query JSON>,"task_type":"<task with the schema>","plan":<plan>}
// Throws SchemaError (checked first), RelqlError or ValidationError.
VADUZ_API std::string analyze_to_json(const std::string& query, const std::string& schema_json,
                                      const std::string& params_json);

}  // namespace relql
