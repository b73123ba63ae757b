// The analysis pipeline behind relql_analyze.
#include "query/analyze.h"

#include <memory>

#include "query/bind.h"
#include "query/json_out.h"
#include "query/parser.h"
#include "query/plan.h"
#include "query/schema.h"
#include "query/task.h"
#include "query/validate.h"

namespace relql {

std::string analyze_to_json(const std::string& query, const std::string& schema_json,
                            const std::string& params_json) {
  return analyze_document(query, schema_json, params_json);
}

std::string analyze_document(const std::string& query, std::string_view schema_json,
                             const std::string& params_json) {
  // The schema comes first so that a bad schema is reported before anything
  // about the query.  Validation sees the parameter nodes; the task and the
  // plan see their bound values.  Hosts send the same schema text with every
  // query, so the loaded schema is shared between calls.
  const std::shared_ptr<const Schema> loaded = schema_from_json_cached(schema_json);
  const Schema& schema = *loaded;
  const ParsedQuery parsed = parse(query);
  const ParsedQuery validated = validate(parsed, schema);
  const ParsedQuery bound = bind_params(validated, params_json);
  const TaskType task = task_type(bound, schema);
  const LogicalPlan plan = build_logical_plan(bound, schema);

  const std::string query_json = to_json(bound);
  const std::string plan_json = plan_to_json(plan);
  const std::string_view name = task_name(task);
  std::string out;
  out.reserve(query_json.size() + plan_json.size() + name.size() + 40);
  out += "{\"query\":";
  out += query_json;
  out += ",\"task_type\":\"";
  out += name;
  out += "\",\"plan\":";
  out += plan_json;
  out += '}';
  return out;
}

}  // namespace relql
