// The syntax-error funnel shared by the lexer and the parsers.
#include "query/ast.h"

#include <string>

namespace relql {

void syntaxError(const std::string& message, size_t position, std::string_view source) {
  std::string msg = "RelQL syntax error at position ";
  msg += std::to_string(position);
  msg += ": ";
  msg += message;
  if (!source.empty() && position <= source.size()) {
    size_t from = position > 10 ? position - 10 : 0;
    msg += ": ...";
    msg += source.substr(from, position - from);
    msg += ">>>";
    msg += source.substr(position, 15);
  }
  throw RelqlError(msg);
}

}  // namespace relql
