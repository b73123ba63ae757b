// Bind parameters: the host's JSON values replace the `:name` nodes of a
// parsed query with literals.  Binding never modifies its input.
#pragma once

#include <stdexcept>
#include <string>

#include "query/ast.h"
#include "query/json.h"

namespace relql {

// A query that parses but cannot be bound or fails validation.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A copy of `q` whose target, WHERE and ASSUMING trees have every parameter
// replaced by its value from `params_json` (a JSON object keyed by parameter
// name).  Empty text binds nothing and leaves the parameter nodes in place.
// AS OF parameters are not looked up.  Throws ValidationError.
ParsedQuery bind_params(const ParsedQuery& q, const std::string& params_json);

// A freshly made copy of the tree rooted at `e` with its parameters bound:
// the result shares no node with the input.  Null gives null.
ExprPtr bind_expr(const ExprPtr& e, const JsonValue& params);
// One parameter value as a literal; `name` is the parameter reported when the
// value (or an element of it) is an object other than {"__date__": "..."}.
Lit lit_from_json(const JsonValue& v, const std::string& name);
// "(params given: a, b)" with the keys in byte order, or "(params given: none)".
std::string supplied_list(const JsonValue& params);

}  // namespace relql
