// Expressions and literals rendered back to one line of readable text (a
// display form, not RelQL source).
#pragma once

#include <cstdint>
#include <string>

#include "query/ast.h"

namespace relql {

// Fully parenthesised binary operations, frames as half-open intervals,
// literals as lit_str writes them.
std::string expr_to_string(const Expr& e);

// "inf" / "-inf", a whole number without fraction, otherwise "%g".
std::string num_str(double x);
// A literal as query text would show it: strings and dates in single quotes,
// True / False / None, lists in parentheses.
std::string lit_str(const Lit& lit);
// A literal's bare value; empty for null and lists.
std::string lit_value(const Lit& lit);

// Truncates toward zero to int64, saturating at the int64 limits (NaN gives
// 0), so bounds and steps of any size convert without undefined behaviour.
int64_t trunc_to_i64(double x);

}  // namespace relql
