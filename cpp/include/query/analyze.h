// The analysis pipeline: schema, parse, validate, bind, task, plan.
#pragma once

#include <string>
#include <string_view>

namespace relql {

// {"query":<bound query JSON>,"task_type":"<task with the schema>","plan":<plan>}
// Throws SchemaError (checked first), RelqlError or ValidationError.
std::string analyze_to_json(const std::string& query, const std::string& schema_json,
                            const std::string& params_json);

// analyze_to_json reading the schema text in place (it can be large, and a
// repeated text is looked up rather than copied).
std::string analyze_document(const std::string& query, std::string_view schema_json,
                             const std::string& params_json);

}  // namespace relql
