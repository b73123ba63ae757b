// The logical plan: what a host must compute to execute a validated, bound
// query, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/ast.h"
#include "query/schema.h"

namespace relql {

// One time window the host must materialise.
struct PlanWindow {
  std::string table;
  std::string time_column;  // empty when the table is unknown or has none
  double start = 0.0;       // in `unit`; may be -inf
  double end = 0.0;         // may be +inf
  std::string unit;         // "seconds" ... "years"
  int64_t horizons = 1;
  bool has_step = false;
  double step = 0.0;
  std::string role;  // "target", "where" or "assuming"
};

struct LogicalPlan {
  std::string target;  // the target rendered as text
  TaskType task_type = TaskType::Regression;
  std::string entity_table;
  std::string entity_pk;
  bool selector_all = true;           // false when WHERE pins explicit ids
  std::vector<std::string> selector;  // the pinned ids when !selector_all
  std::string output;
  std::vector<PlanWindow> windows;  // target's, then WHERE's, then ASSUMING's
  bool where_present = false;
  bool assuming_present = false;
  bool assuming_applicable = false;
  std::string assuming;      // the counterfactual, when applicable
  std::string as_of_source;  // "execution-anchor", "query-date" or "query-param"
  std::string as_of_param;
  std::vector<std::string> ablations;
  std::vector<std::string> warnings;
};

// Plans a validated and bound query.  Does not validate: problems it notices
// become warnings.  Throws only on memory exhaustion.
LogicalPlan build_logical_plan(const ParsedQuery& q, const Schema& schema);

// True when `e` is nothing but entity pins (key = v, key IN (...)) joined by
// AND.  Null is false.
bool pure_pin(const ExprPtr& e, const std::string& entity_table, const std::string& entity_pk);

// The plan as one compact JSON object, keys in a fixed order.
std::string plan_to_json(const LogicalPlan& plan);

// Appends one PlanWindow per windowed aggregation, in pre-order.
void collect_windows(const ExprPtr& e, const Schema& schema, const char* role,
                     std::vector<PlanWindow>& out);
// Whether `e` pins the population to explicit ids, appending them to `ids`.
bool pinned_ids(const ExprPtr& e, const std::string& entity_table, const std::string& entity_pk,
                std::vector<std::string>& ids);
// Whether `e` states one concrete counterfactual world; on success `out`
// holds its description.
bool assuming_assignments(const ExprPtr& e, std::string& out);
// The plan's string writer: quotes, \t \n \r \" \\ and \u00XX for other
// control bytes; every other byte unchanged.
void json_escape(std::string& out, const std::string& s);

}  // namespace relql
