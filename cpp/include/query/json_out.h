// The parsed-query JSON: one compact line, keys in a fixed order, every
// string escaped by emitJsonString.
#pragma once

#include <string>
#include <string_view>

#include "query/ast.h"

namespace relql {

// The whole document for a parsed query.
std::string to_json(const ParsedQuery& q);
// to_json(parse(text)); parse errors propagate.
std::string parse_to_json(const std::string& text);

// Writers that append to `out`.  emitJsonString adds the quotes.
void emitJsonString(std::string& out, std::string_view s);
void emitExpr(std::string& out, const Expr& e);
void emitLit(std::string& out, const Lit& lit);
void emitWindow(std::string& out, const Window& w);

}  // namespace relql
