// Checking a parsed query against a schema, and the schema-aware task
// inference that decides which RETURN kinds fit.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "query/ast.h"
#include "query/bind.h"
#include "query/schema.h"

namespace relql {

// A copy of `q` checked against `schema`, with `entity_column` set to the
// population's primary key.  Throws ValidationError naming the first problem.
// Parameter nodes are not examined.  Requires a non-null target.
ParsedQuery validate(const ParsedQuery& q, const Schema& schema);

// The query-only rules for forecasting, ranking and CLASSIFY, then the
// target's kind, with plain columns and FIRST / LAST decided by the column's
// type.  Never throws.  Requires a non-null target.
TaskType task_type(const ParsedQuery& q, const Schema& schema);

// Checks one Col or Agg reference: the table must exist and the column must
// be listed, or be "*" / the primary key / a link's foreign key where allowed.
void check_column(const Expr& node, const Schema& schema, bool star_ok, bool pk_ok, bool fk_ok);
// Checks every column reference of a tree (null is fine).
void walk_columns(const ExprPtr& node, const Schema& schema);
// RETURN kind name -> the tasks that accept it.  Built once, then read-only.
const std::map<std::string, std::set<TaskType>>& return_compatibility();

}  // namespace relql
