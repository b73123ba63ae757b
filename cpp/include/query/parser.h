// The RelQL recursive-descent parser: expressions, time frames and whole
// statements.  relql::parse is the entry point; the Parser class is exposed
// for the statement code and for tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/lexer.h"

namespace relql {

// Parses one complete statement and runs the post-passes (named windows,
// population inference, qualification, default frames, forecast count,
// ranking).  Throws RelqlError, or std::out_of_range for numeric literals
// that do not fit.
ParsedQuery parse(const std::string& text);

class Parser {
 public:
  // Hostile input must not exhaust the stack.  Every recursive rule
  // (parentheses, NOT chains, signs, CASE, calls, aggregation filters) takes
  // one nesting level; nesting levels and operator-chain links together make
  // the height, which bounds the depth of every later recursive tree walk
  // (JSON, rendering, analysis, destruction).  Exceeding either fails with
  // "expression nested too deeply" at the offending token.
  static constexpr int kMaxNesting = 200;
  static constexpr int kMaxHeight = 1000;

  Parser(std::string_view source, std::vector<Token> tokens);

  // Cursor.  Reading past the end yields the EOF token.
  const Token& peek() const;
  const Token& peekAt(size_t ahead) const;
  // The token vector never changes, so the references stay valid for the
  // parser's life.
  const Token& next();
  bool accept(std::string_view kind);
  const Token& expect(std::string_view kind, std::string_view what);
  std::string parseName(std::string_view what);
  [[noreturn]] void fail(const std::string& message, size_t position) const;

  // Expressions.
  ExprPtr parseExpr();
  ExprPtr parseAnd();
  ExprPtr parseNot();
  ExprPtr parsePredicate();
  ExprPtr parseAddExpr();
  ExprPtr parseMulExpr();
  ExprPtr parseUnary();
  ExprPtr parseCase();
  ExprPtr parseFuncCall();
  ExprPtr parseAggregation();
  ExprPtr parseParam();
  Lit parseLiteral();
  void parseRhsLiteralOrParam(Expr& cond);
  void parseRhsListOrParam(Expr& cond);
  void parseColumnRefInto(std::string& table, std::string& column);

  // Time frames.
  Window parseWindowSpec();
  struct Bound {
    bool finite = true;
    bool has_unit = false;
    TimeUnit unit = TimeUnit::Days;
    double offset = 0.0;
  };
  Bound parseBound();
  void parseDuration(double& value, TimeUnit& unit);
  double convertToUnit(double value, TimeUnit from, TimeUnit to, size_t position) const;
  void parseRankTop(Window& w);

  // Aggregations written OVER name, in parse order; resolved once the whole
  // statement is read.
  std::vector<ExprPtr> pending_windows;

 private:
  class Nest;        // one nesting level for its lifetime
  class ChainLinks;  // operator-chain links of one rule invocation

  std::string_view source_;
  std::vector<Token> tokens_;
  size_t i_ = 0;
  int nest_ = 0;
  int height_ = 0;
};

}  // namespace relql
