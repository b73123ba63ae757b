// RelQL expression parser: recursive descent over the token vector, lowest
// precedence first.  Every binary chain is left-associative.
#include "query/parser.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace relql {

namespace {

// parseUnary treats these as functions only when a parenthesis follows; otherwise they can still
// be column names.
const std::unordered_set<std::string_view>& valueFuncNames() {
  static const std::unordered_set<std::string_view> kNames = {
      "COALESCE", "NULLIF", "ABS", "LOG", "EXP", "LEAST", "GREATEST"};
  return kNames;
}

// EXISTS is not in this set; parseUnary tests for it separately.
const std::unordered_set<std::string_view>& aggFuncNames() {
  static const std::unordered_set<std::string_view> kNames = {
      "SUM",           "AVG",       "MIN",   "MAX", "COUNT", "COUNT_DISTINCT",
      "LIST_DISTINCT", "ARRAY_AGG", "FIRST", "LAST"};
  return kNames;
}

AggFunc aggFuncFromName(std::string_view name) {
  static const std::unordered_map<std::string_view, AggFunc> kMap = [] {
    std::unordered_map<std::string_view, AggFunc> m;
    // The table is indexed by enum value and the loop stops at EXISTS, so EXISTS has to stay the
    // last enumerator and kAggFuncName must cover them all. A name in aggFuncNames that the table
    // lacks would silently parse as COUNT.
    for (int k = 0; k <= static_cast<int>(AggFunc::EXISTS); ++k) {
      m.emplace(kAggFuncName[k], static_cast<AggFunc>(k));
    }
    return m;
  }();
  auto it = kMap.find(name);
  return it == kMap.end() ? AggFunc::COUNT : it->second;
}

// Leaves the right side unset. IS NULL and IS NOT NULL return the node like this; the other
// predicates fill in a right operand and set has_right.
ExprPtr makeCond(ExprPtr left, Operator op) {
  auto e = std::make_shared<Expr>(ExprKind::Cond);
  e->left = std::move(left);
  e->op = op;
  return e;
}

ExprPtr litExpr(Lit lit) {
  auto e = std::make_shared<Expr>(ExprKind::Lit);
  e->value = std::move(lit);
  return e;
}

constexpr const char* kTooDeep = "expression nested too deeply";

}  // namespace

// One nesting level (and one unit of height) for the guard's lifetime.  When
// the limit is exceeded the whole parse is abandoned, so the counters need no
// repair on that path.
class Parser::Nest {
 public:
  explicit Nest(Parser& p) : p_(p) {
    // nest_ counts recursion in the parser, while height_ also includes chain links, so the two
    // limits can trip independently. If the constructor throws, the destructor does not run.
    if (++p_.nest_ > kMaxNesting || ++p_.height_ > kMaxHeight) {
      p_.fail(kTooDeep, p_.peek().pos);
    }
  }
  ~Nest() {
    --p_.nest_;
    --p_.height_;
  }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;

 private:
  Parser& p_;
};

// Each link of a left-associative chain makes the tree one level taller.
class Parser::ChainLinks {
 public:
  explicit ChainLinks(Parser& p) : p_(p) {}
  // Called with the operator token current, before it is consumed.
  void add() {
    // A chain is parsed in a loop, but its tree leans left, so a recursive walker such as emitExpr
    // goes one call deeper per link. links_ rises before the check so that the destructor gives
    // back exactly what was added, even when fail throws.
    ++links_;
    if (++p_.height_ > kMaxHeight) p_.fail(kTooDeep, p_.peek().pos);
  }
  ~ChainLinks() { p_.height_ -= links_; }
  ChainLinks(const ChainLinks&) = delete;
  ChainLinks& operator=(const ChainLinks&) = delete;

 private:
  Parser& p_;
  int links_ = 0;
};

Parser::Parser(std::string_view source, std::vector<Token> tokens)
    : source_(source), tokens_(std::move(tokens)) {
  // Guarantees a non-empty vector that ends in EOF. peek, peekAt and next index without further
  // checks on the strength of this.
  if (tokens_.empty() || tokens_.back().kind != "EOF") {
    Token eof;
    eof.kind = "EOF";
    eof.pos = source.size();
    tokens_.push_back(std::move(eof));
  }
}

const Token& Parser::peek() const { return tokens_[i_ < tokens_.size() ? i_ : tokens_.size() - 1]; }

const Token& Parser::peekAt(size_t ahead) const {
  size_t k = i_ + ahead;
  // Looking past the end yields the last token, EOF, so lookahead needs no bounds test at the call
  // site.
  return tokens_[k < tokens_.size() ? k : tokens_.size() - 1];
}

// Returns the consumed token but never moves beyond EOF, so repeated calls there keep returning
// EOF. The references stay valid while parsing because tokens_ is not changed after construction;
// parsePredicate and parseUnary use theirs after advancing.
const Token& Parser::next() {
  const Token& t = peek();
  if (i_ + 1 < tokens_.size()) ++i_;
  return t;
}

bool Parser::accept(std::string_view kind) {
  if (peek().kind != kind) return false;
  next();
  return true;
}

// The check comes before the token is consumed, so the error points at the offending token. An
// empty what falls back to the kind itself.
const Token& Parser::expect(std::string_view kind, std::string_view what) {
  const Token& t = peek();
  if (t.kind != kind) {
    fail("expected " + std::string(what.empty() ? kind : what) + ", found " + t.kind, t.pos);
  }
  return next();
}

// Returns the text, not the kind, so `Year` used as a column stays Year. Reserved words such as
// FROM fail here.
std::string Parser::parseName(std::string_view what) {
  const Token& t = peek();
  if (t.kind != "IDENT" && softKeywords().count(t.kind) == 0) {
    fail("expected " + std::string(what) + ", found " + t.kind, t.pos);
  }
  return next().text;
}

void Parser::fail(const std::string& message, size_t position) const {
  syntaxError(message, position, source_);
}

// expr := and-expr { OR and-expr }
ExprPtr Parser::parseExpr() {
  // Operands come from parseAnd, so AND binds tighter: `a OR b AND c` becomes OR(a, AND(b, c)).
  ExprPtr left = parseAnd();
  ChainLinks chain(*this);
  while (peek().kind == "OR") {
    chain.add();
    next();
    auto e = std::make_shared<Expr>(ExprKind::Logic);
    e->logic_op = LogicOp::OR;
    // The tree so far becomes the left child of the new node, which then takes its place: `a OR b
    // OR c` ends as (a OR b) OR c.
    e->logic_left = std::move(left);
    e->logic_right = parseAnd();
    left = std::move(e);
  }
  return left;
}

// and-expr := not-expr { AND not-expr }
ExprPtr Parser::parseAnd() {
  ExprPtr left = parseNot();
  ChainLinks chain(*this);
  while (peek().kind == "AND") {
    chain.add();
    next();
    auto e = std::make_shared<Expr>(ExprKind::Logic);
    e->logic_op = LogicOp::AND;
    e->logic_left = std::move(left);
    e->logic_right = parseNot();
    left = std::move(e);
  }
  return left;
}

// not-expr := NOT not-expr | predicate
ExprPtr Parser::parseNot() {
  // Only an actual NOT takes a nesting level here; predicates get theirs in parseUnary. NOT covers
  // a whole predicate but stops at AND: `NOT a = 1 AND b` is (NOT a = 1) AND b.
  if (peek().kind != "NOT") return parsePredicate();
  Nest nest(*this);
  next();
  auto e = std::make_shared<Expr>(ExprKind::Not);
  e->operand = parseNot();
  return e;
}

// predicate := add-expr [ comparison add-expr | STARTS WITH rhs | ENDS WITH rhs
//              | [NOT] CONTAINS rhs | [NOT] LIKE rhs | [NOT] IN list
//              | IS IN list | IS [NOT] NULL ]
ExprPtr Parser::parsePredicate() {
  ExprPtr left = parseAddExpr();
  // k refers to the token after the left operand and stays bound to it when next() advances.
  const std::string& k = peek().kind;

  static constexpr std::pair<std::string_view, Operator> kComparisons[] = {
      {">", Operator::GT},   {"<", Operator::LT},  {"=", Operator::EQ}, {"==", Operator::EQ},
      {"!=", Operator::NEQ}, {">=", Operator::GE}, {"<=", Operator::LE}};
  // Only one comparison is taken per predicate. In `a < b < c` the second `<` is left unconsumed
  // for the caller, which does not expect it.
  for (const auto& [text, op] : kComparisons) {
    if (k != text) continue;
    next();
    ExprPtr cond = makeCond(std::move(left), op);
    ExprPtr right = parseAddExpr();
    // A literal goes into right, anything else into right_expr. `x > -5` stores a literal because
    // parseUnary folds the sign, while `x > 2 + 3` stores an Arith node, as sums are not folded.
    if (right->kind == ExprKind::Lit) {
      cond->right = std::move(right->value);
    } else {
      cond->right_expr = std::move(right);
    }
    cond->has_right = true;
    return cond;
  }

  if (k == "STARTS" || k == "ENDS") {
    const bool starts = k == "STARTS";
    next();
    expect("WITH", starts ? "'WITH' after STARTS" : "'WITH' after ENDS");
    ExprPtr cond = makeCond(std::move(left), starts ? Operator::STARTS_WITH : Operator::ENDS_WITH);
    parseRhsLiteralOrParam(*cond);
    return cond;
  }
  if (k == "CONTAINS" || k == "LIKE") {
    const bool contains = k == "CONTAINS";
    next();
    ExprPtr cond = makeCond(std::move(left), contains ? Operator::CONTAINS : Operator::LIKE);
    parseRhsLiteralOrParam(*cond);
    return cond;
  }
  if (k == "NOT") {
    // Looks past NOT before consuming anything. If no matching operator follows, left is returned
    // with NOT still pending, so the caller decides whether it is an error.
    const std::string& after = peekAt(1).kind;
    if (after != "CONTAINS" && after != "LIKE" && after != "IN") return left;
    next();
    next();
    if (after == "IN") {
      ExprPtr cond = makeCond(std::move(left), Operator::NOT_IN);
      parseRhsListOrParam(*cond);
      return cond;
    }
    ExprPtr cond = makeCond(std::move(left),
                            after == "CONTAINS" ? Operator::NOT_CONTAINS : Operator::NOT_LIKE);
    parseRhsLiteralOrParam(*cond);
    return cond;
  }
  if (k == "IN") {
    next();
    ExprPtr cond = makeCond(std::move(left), Operator::IN);
    parseRhsListOrParam(*cond);
    return cond;
  }
  if (k == "IS") {
    // IS IN builds the same node as plain IN. There is no IS NOT IN: after IS NOT only NULL is
    // accepted.
    if (peekAt(1).kind == "IN") {
      next();
      next();
      ExprPtr cond = makeCond(std::move(left), Operator::IN);
      parseRhsListOrParam(*cond);
      return cond;
    }
    next();
    const bool negated = accept("NOT");
    expect("NULL", "'NULL'");
    return makeCond(std::move(left), negated ? Operator::IS_NOT_NULL : Operator::IS_NULL);
  }
  return left;
}

// add-expr := mul-expr { (+ | -) mul-expr }
ExprPtr Parser::parseAddExpr() {
  ExprPtr left = parseMulExpr();
  ChainLinks chain(*this);
  while (peek().kind == "+" || peek().kind == "-") {
    chain.add();
    auto e = std::make_shared<Expr>(ExprKind::Arith);
    // The kind of these tokens is one byte, so its first character is the whole operator.
    e->arith_op = next().kind[0];
    e->arith_left = std::move(left);
    e->arith_right = parseMulExpr();
    left = std::move(e);
  }
  return left;
}

// mul-expr := unary { (* | /) unary }
ExprPtr Parser::parseMulExpr() {
  ExprPtr left = parseUnary();
  ChainLinks chain(*this);
  while (peek().kind == "*" || peek().kind == "/") {
    chain.add();
    auto e = std::make_shared<Expr>(ExprKind::Arith);
    e->arith_op = next().kind[0];
    e->arith_left = std::move(left);
    // Taking a unary on the right allows `a * -b` without parentheses.
    e->arith_right = parseUnary();
    left = std::move(e);
  }
  return left;
}

// unary := - unary | [+] primary
// primary := ( expr ) | case | value-func ( args ) | agg ( ... ) | TRUE
//            | FALSE | NULL | :param | literal | column-ref
ExprPtr Parser::parseUnary() {
  // Parentheses, CASE, function arguments and aggregation filters all come back through here, so
  // this one guard bounds their recursion.
  Nest nest(*this);
  if (accept("-")) {
    // The minus binds tighter than * and /, so `-a * b` is (0 - a) * b. Parentheses leave no node
    // behind, so -(5) folds to the literal -5 just as -5 does.
    ExprPtr e = parseUnary();
    if (e->kind == ExprKind::Lit && e->value.kind == LitKind::Int) {
      // Cannot overflow: literals lie in [-INT64_MAX, INT64_MAX].
      e->value.int_value = -e->value.int_value;
      return e;
    }
    if (e->kind == ExprKind::Lit && e->value.kind == LitKind::Float) {
      // The text must stay a number the JSON writer can copy unchanged, so a
      // second minus removes the first instead of stacking.
      e->value.float_value = -e->value.float_value;
      std::string& text = e->value.text;
      // For -(-1.5) the text goes from 1.5 to -1.5 and back to 1.5, in step with float_value.
      if (!text.empty() && text[0] == '-') {
        text.erase(0, 1);
      } else {
        text.insert(0, 1, '-');
      }
      return e;
    }
    // Operands that are not numeric literals have no negation node: `-x` becomes 0 - x. The zero
    // relies on int_value starting at 0 in a new Lit.
    auto zero = std::make_shared<Expr>(ExprKind::Lit);
    zero->value.kind = LitKind::Int;
    auto arith = std::make_shared<Expr>(ExprKind::Arith);
    arith->arith_op = '-';
    arith->arith_left = std::move(zero);
    arith->arith_right = std::move(e);
    return arith;
  }
  // Only one plus is accepted, and no minus after it: `+-5` falls through to the column branch and
  // fails.
  accept("+");  // a unary plus makes no node

  const std::string& k = peek().kind;
  if (k == "(") {
    next();
    ExprPtr e = parseExpr();
    expect(")", "')'");
    return e;
  }
  if (k == "CASE") return parseCase();
  // Function names are soft keywords, so the parenthesis decides: `count(t.x)` is an aggregation
  // and a bare `count` is a column.
  const bool call = peekAt(1).kind == "(";
  if (call && valueFuncNames().count(k) != 0) return parseFuncCall();
  if (call && (k == "EXISTS" || aggFuncNames().count(k) != 0)) {
    return parseAggregation();
  }
  if (k == "TRUE" || k == "FALSE") {
    auto e = std::make_shared<Expr>(ExprKind::Lit);
    e->value.kind = LitKind::Bool;
    e->value.bool_value = k == "TRUE";
    next();
    return e;
  }
  if (k == "NULL") {
    next();
    return std::make_shared<Expr>(ExprKind::Lit);  // value.kind is Null
  }
  if (k == ":") return parseParam();
  if (k == "STRING" || k == "DATE" || k == "INT" || k == "FLOAT") {
    return litExpr(parseLiteral());
  }
  // Everything else is taken as a column, so a stray token is reported as "expected a column or
  // table name". TRUE, FALSE and CASE were handled above, so as column names they work only after
  // a dot, as in t.true.
  auto col = std::make_shared<Expr>(ExprKind::Col);
  parseColumnRefInto(col->table, col->column);
  return col;
}

// case := CASE WHEN expr THEN add-expr { WHEN expr THEN add-expr }
//         [ ELSE add-expr ] END
ExprPtr Parser::parseCase() {
  expect("CASE", "'CASE'");
  auto e = std::make_shared<Expr>(ExprKind::Case);
  // The loop below would accept zero arms, so the first WHEN is required here.
  if (peek().kind != "WHEN") fail("expected WHEN after CASE", peek().pos);
  while (accept("WHEN")) {
    ExprPtr cond = parseExpr();
    expect("THEN", "'THEN' in CASE");
    // Results are add-exprs, so a comparison after THEN or ELSE needs parentheses. The condition
    // is a full expr and does not.
    ExprPtr result = parseAddExpr();
    // Both vectors grow together, which keeps whens[k] paired with thens[k] for emitExpr.
    e->whens.push_back(std::move(cond));
    e->thens.push_back(std::move(result));
  }
  if (accept("ELSE")) e->else_expr = parseAddExpr();
  expect("END", "'END' to close CASE");
  return e;
}

// call := name ( add-expr { , add-expr } )
ExprPtr Parser::parseFuncCall() {
  auto e = std::make_shared<Expr>(ExprKind::Func);
  // The kind is stored, not the text, so `abs(x)` is recorded as ABS and the arity checks below
  // can compare exact names.
  e->func_name = next().kind;
  const std::string& name = e->func_name;
  expect("(", "'(' after " + name);
  // At least one argument is required, so COALESCE() fails here. COALESCE, LEAST and GREATEST then
  // take any number.
  e->args.push_back(parseAddExpr());
  while (accept(",")) e->args.push_back(parseAddExpr());
  expect(")", "')' to close " + name);
  const size_t n = e->args.size();
  // The arity is checked after the closing parenthesis, so the error position is that of the token
  // following the call.
  if ((name == "ABS" || name == "LOG" || name == "EXP") && n != 1) {
    fail(name + " takes exactly 1 argument", peek().pos);
  }
  if (name == "NULLIF" && n != 2) {
    fail("NULLIF takes exactly 2 arguments", peek().pos);
  }
  return e;
}

// agg := func ( column-ref [ WHERE expr ] ) [ OVER ( window-spec ) | OVER name ]
ExprPtr Parser::parseAggregation() {
  auto e = std::make_shared<Expr>(ExprKind::Agg);
  e->func = aggFuncFromName(next().kind);
  expect("(", "'('");
  // A bare star is no column-ref: COUNT(t.*) parses and COUNT(*) does not.
  parseColumnRefInto(e->table, e->column);
  if (accept("WHERE")) e->filter = parseExpr();
  expect(")", "')' to close aggregation");
  if (accept("OVER")) {
    if (accept("(")) {
      e->window = parseWindowSpec();
      e->has_window = true;
      expect(")", "')' to close window spec");
    } else {
      e->window_name = parseName("a window name after OVER");
      // The list shares ownership of this same node, so a window filled in through pending_windows
      // shows up in the tree. has_window is not set on this path.
      pending_windows.push_back(e);
    }
  }
  return e;
}

// param := : name
ExprPtr Parser::parseParam() {
  expect(":", "':' to open a bind parameter");
  auto e = std::make_shared<Expr>(ExprKind::Param);
  e->param_name = parseName("a bind parameter name after ':'");
  return e;
}

// literal := STRING | DATE | NULL | TRUE | FALSE | [+|-] (INT | FLOAT)
Lit Parser::parseLiteral() {
  // The token is consumed before it is known to be a literal; a failure still reports its own
  // position through t.
  const Token& t = next();
  Lit lit;
  if (t.kind == "STRING" || t.kind == "DATE") {
    lit.kind = t.kind == "STRING" ? LitKind::String : LitKind::Date;
    lit.text = t.text;
  } else if (t.kind == "NULL") {
    lit.kind = LitKind::Null;
  } else if (t.kind == "TRUE" || t.kind == "FALSE") {
    lit.kind = LitKind::Bool;
    lit.bool_value = t.kind == "TRUE";
  } else if (t.kind == "+" || t.kind == "-") {
    // The operand and list paths do not pass through parseUnary, so a sign has to be handled here.
    // Only one is allowed, and a negative float gets the minus in both value and text.
    const bool negative = t.kind == "-";
    const Token& u = next();
    if (u.kind == "INT") {
      lit.kind = LitKind::Int;
      lit.int_value = negative ? -u.int_value : u.int_value;
    } else if (u.kind == "FLOAT") {
      lit.kind = LitKind::Float;
      lit.float_value = negative ? -u.float_value : u.float_value;
      lit.text = negative ? "-" + u.text : u.text;
    } else {
      fail("expected a number after '" + t.kind + "'", u.pos);
    }
  } else if (t.kind == "INT") {
    lit.kind = LitKind::Int;
    lit.int_value = t.int_value;
  } else if (t.kind == "FLOAT") {
    lit.kind = LitKind::Float;
    lit.float_value = t.float_value;
    lit.text = t.text;
  } else {
    fail("expected a literal, found " + t.kind, t.pos);
  }
  return lit;
}

// A parameter lands in right_expr and a literal in right, with has_right set for both. Columns are
// not accepted, so `a LIKE b` is an error.
void Parser::parseRhsLiteralOrParam(Expr& cond) {
  if (peek().kind == ":") {
    cond.right_expr = parseParam();
  } else {
    cond.right = parseLiteral();
  }
  cond.has_right = true;
}

// list := ( literal { , literal } ) | :param
void Parser::parseRhsListOrParam(Expr& cond) {
  if (peek().kind == ":") {
    cond.right_expr = parseParam();
  } else {
    expect("(", "'(' to open a literal list");
    Lit list;
    list.kind = LitKind::List;
    // At least one item is needed, so `IN ()` fails. parseLiteral never returns a list, so lists
    // built here are always flat.
    list.items.push_back(parseLiteral());
    while (accept(",")) list.items.push_back(parseLiteral());
    expect(")", "')' to close a literal list");
    cond.right = std::move(list);
  }
  cond.has_right = true;
}

// column-ref := name [ . ( * | name ) ]
void Parser::parseColumnRefInto(std::string& table, std::string& column) {
  // Whether the first name is a table or a column is known only after looking for a dot. `a.b`
  // sets both; a plain `a` sets column and leaves table as the caller had it.
  std::string name = parseName("a column or table name");
  if (accept(".")) {
    table = std::move(name);
    column = accept("*") ? "*" : parseName("a column name");
  } else {
    column = std::move(name);
  }
}

}  // namespace relql
