/*
 * Tests how bind_params replaces the parameter nodes of a parsed query with literals read from a
 * JSON object. The tests parse a query, bind it, and then either inspect the resulting tree
 * through describe() or compare the error text caught by bind_error(). They cover the conversion
 * of JSON values, the order in which missing parameters are reported, and the places in a query
 * where a parameter may stand. The last test uses collect_nodes() to show that binding returns a
 * separate tree, so one parsed query can be bound repeatedly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "query/bind.h"
#include "query/parser.h"

namespace relql {
namespace {

// Every field of a literal that belongs to its kind, plus the ones that must
// stay empty, in one comparable line.
std::string describe(const Lit& l) {
  // Large enough for any double in %.17g form, which takes about 24 characters; 17 significant
  // digits tell any two different doubles apart.
  char buf[64];
  switch (l.kind) {
    case LitKind::Int:
      return "Int:" + std::to_string(l.int_value);
    case LitKind::Float:
      std::snprintf(buf, sizeof buf, "%.17g", l.float_value);
      // The text and integer fields are printed as well, so a value left in them by the conversion
      // shows up. A clean 7.5 reads Float:7.5/''/0.
      return std::string("Float:").append(buf).append("/'").append(l.text).append("'/").append(
          std::to_string(l.int_value));
    case LitKind::String:
      return "String:" + l.text;
    case LitKind::Bool:
      return l.bool_value ? "Bool:true" : "Bool:false";
    case LitKind::Null:
      return "Null";
    case LitKind::Date:
      return "Date:" + l.text;
    case LitKind::List: {
      std::string s = "List[";
      // Items are described recursively, so a nested list appears in brackets within its parent.
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i) s += ',';
        s += describe(l.items[i]);
      }
      return s + "]";
    }
  }
  // Reached only if kind holds a value that none of the cases names.
  return "?";
}

// Returns the message so that a table row can compare it directly. A successful bind gives "(no
// error)", which then fails the comparison visibly; an exception of another type is not caught and
// fails the test.
std::string bind_error(const ParsedQuery& q, const std::string& params) {
  try {
    bind_params(q, params);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

// Gathers the addresses of the nodes reachable from e. Null children are skipped, so two trees do
// not appear to share a node merely because both lack the same child. A child field added to Expr
// has to be listed here too, or sharing through it would go unnoticed.
void collect_nodes(const ExprPtr& e, std::set<const Expr*>& out) {
  if (e == nullptr) return;
  out.insert(e.get());
  for (const ExprPtr* c : {&e->filter, &e->left, &e->right_expr, &e->logic_left, &e->logic_right,
                           &e->operand, &e->arith_left, &e->arith_right, &e->else_expr}) {
    collect_nodes(*c, out);
  }
  for (const auto* v : {&e->args, &e->whens, &e->thens}) {
    for (const ExprPtr& c : *v) collect_nodes(c, out);
  }
}

// Whole numbers that fit a signed 64-bit integer become Int even when written as 7.0. The value
// 9223372036854775808 is one past the largest such integer and becomes a Float. Date text is kept
// without a calendar check, as the thirtieth of February shows.
TEST(Bind, JsonValuesBecomeLiterals) {
  const ParsedQuery q = parse("PREDICT customers.age > :p FROM customers");
  struct Case {
    std::string value;
    std::string literal;
  };
  const Case kCases[] = {
      {"7", "Int:7"},
      {"7.0", "Int:7"},
      {"-0.0", "Int:0"},
      {"7.5", "Float:7.5/''/0"},
      {"-9223372036854775808", "Int:-9223372036854775808"},
      {"9223372036854775808", "Float:9.2233720368547758e+18/''/0"},
      {"1e19", "Float:1e+19/''/0"},
      {"1e999", "Float:inf/''/0"},
      {"null", "Null"},
      {"true", "Bool:true"},
      {"false", "Bool:false"},
      {R"("it's")", "String:it's"},
      {R"({"__date__":"2024-02-30 25:00","other":{"x":1}})", "Date:2024-02-30 25:00"},
      {R"([1,"a",[2.5,[]],null,{"__date__":"2024-01-01"}])",
       "List[Int:1,String:a,List[Float:2.5/''/0,List[]],Null,Date:2024-01-01]"},
      {"[]", "List[]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so string rows must bring their own quotes.
    const ParsedQuery b = bind_params(q, R"({"p":)" + c.value + "}");
    // Stops the row here if the target is not a condition, since the checks below read its right
    // side.
    ASSERT_EQ(b.target->kind, ExprKind::Cond);
    EXPECT_TRUE(b.target->has_right);
    // A bound condition holds its literal in right and no longer has an expression there; leaving
    // both set would make the right side ambiguous.
    EXPECT_EQ(b.target->right_expr, nullptr);
    EXPECT_EQ(describe(b.target->right), c.literal);
  }
}

// Binding stops at the first problem, so a row lacking several parameters shows which is looked up
// first. With {"min":{"a":1},"segs":[]} the message concerns :min, although :v is missing as well.
TEST(Bind, ErrorMessages) {
  const ParsedQuery q = parse(
      "PREDICT customers.age > :min FROM customers WHERE customers.segment IN :segs "
      "ASSUMING customers.vip = :v");
  struct Case {
    std::string params;
    std::string message;
  };
  const Case kCases[] = {
      {"[]", "bind parameters must be a JSON object"},
      {"3", "bind parameters must be a JSON object"},
      {R"("min")", "bind parameters must be a JSON object"},
      {"  ", "bind parameters: JSON at offset 2: unexpected end of input"},
      {R"({"min":1,})", "bind parameters: JSON at offset 9: expected '\"'"},
      {"{}", "query references bind parameter :min, which was not supplied (params given: none)"},
      // Names are listed in byte order, capitals first.
      {R"({"zeta":1,"segs":[1],"v":true,"Alpha":2})",
       "query references bind parameter :min, which was not supplied "
       "(params given: Alpha, segs, v, zeta)"},
      // Target first, then WHERE, then ASSUMING.
      {R"({"min":1,"v":true})",
       "query references bind parameter :segs, which was not supplied (params given: min, v)"},
      {R"({"min":1,"segs":[]})",
       "query references bind parameter :v, which was not supplied (params given: min, segs)"},
      {R"({"min":{"a":1},"segs":[]})", "bind parameter :min cannot be an object"},
      {R"({"min":{"__date__":3}})", "bind parameter :min cannot be an object"},
      // An offending object inside an array is reported under the parameter.
      {R"({"min":1,"segs":[1,[{"x":"y"}]],"v":1})", "bind parameter :segs cannot be an object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(bind_error(q, c.params), c.message);
  }
}

// Neither parameter is supplied, so the name in the message reveals the order: :b is reported
// although :a comes first in the text.
TEST(Bind, ConditionParameterIsLookedUpBeforeItsLeftSide) {
  const ParsedQuery q = parse("PREDICT customers.age + :a > :b FROM customers");
  EXPECT_EQ(bind_error(q, "{}"),
            "query references bind parameter :b, which was not supplied (params given: none)");
}

// Only truly empty text skips binding. Blank text is a JSON error and "{}" reports a missing
// parameter, as the error table above shows.
TEST(Bind, EmptyTextLeavesParametersInPlace) {
  const ParsedQuery q = parse("PREDICT :x FROM customers WHERE customers.age > :min");
  const ParsedQuery b = bind_params(q, "");
  EXPECT_EQ(b.target->kind, ExprKind::Param);
  EXPECT_EQ(b.target->param_name, "x");
  ASSERT_NE(b.where->right_expr, nullptr);
  EXPECT_EQ(b.where->right_expr->kind, ExprKind::Param);
}

// Puts parameters in a CASE condition, a function argument, an ELSE branch, an aggregate's filter,
// a comparison, a negated IN and the ASSUMING clause, so a branch the binder fails to descend into
// leaves a parameter node behind.
TEST(Bind, EveryParameterSlotIsBound) {
  const ParsedQuery q = parse(
      "PREDICT CASE WHEN customers.age > :a THEN ABS(:b - 1) ELSE :b END "
      "FROM customers "
      "WHERE COUNT(orders.* WHERE orders.amount >= :c) OVER (30 DAYS PRECEDING) > :d "
      "AND NOT customers.segment IN :segs "
      "ASSUMING customers.vip = :flag "
      "AS OF :as_of");
  // :as_of is not looked up although the object lacks it.
  const ParsedQuery b = bind_params(
      q, R"({"a":18,"b":2.5,"c":100,"d":0,"segs":["x","y"],"flag":true,"unused":{"k":1}})");

  const Expr& c = *b.target;
  ASSERT_EQ(c.kind, ExprKind::Case);
  EXPECT_EQ(describe(c.whens[0]->right), "Int:18");
  const Expr& abs = *c.thens[0];
  // The kind checks use ASSERT because the next lines index into args and follow child pointers.
  ASSERT_EQ(abs.kind, ExprKind::Func);
  ASSERT_EQ(abs.args[0]->kind, ExprKind::Arith);
  ASSERT_EQ(abs.args[0]->arith_left->kind, ExprKind::Lit);
  EXPECT_EQ(describe(abs.args[0]->arith_left->value), "Float:2.5/''/0");
  // The same parameter gets the same value in every place.
  ASSERT_EQ(c.else_expr->kind, ExprKind::Lit);
  EXPECT_EQ(describe(c.else_expr->value), "Float:2.5/''/0");

  // The WHERE root is the AND: the count comparison is on its left, and on its right the NOT,
  // whose operand is the IN condition.
  const Expr& where = *b.where;
  const Expr& count_cond = *where.logic_left;
  EXPECT_EQ(describe(count_cond.right), "Int:0");
  EXPECT_EQ(describe(count_cond.left->filter->right), "Int:100");
  const Expr& in = *where.logic_right->operand;
  EXPECT_EQ(in.op, Operator::IN);
  EXPECT_EQ(in.right_expr, nullptr);
  EXPECT_TRUE(in.has_right);
  EXPECT_EQ(describe(in.right), "List[String:x,String:y]");

  EXPECT_EQ(describe(b.assuming->right), "Bool:true");
  // The AS OF parameter keeps its name instead of receiving a value.
  EXPECT_EQ(b.as_of_kind, AsOfKind::Param);
  EXPECT_EQ(b.as_of_value, "as_of");
}

TEST(Bind, InputIsUnchangedAndSharesNoNode) {
  const ParsedQuery q = parse(
      "PREDICT SUM(orders.amount WHERE orders.status = :s) OVER (7 DAYS FOLLOWING) "
      "FROM customers WHERE customers.customer_id IN :ids");
  const ParsedQuery b1 = bind_params(q, R"({"s":"paid","ids":[1,2]})");
  // Binds the same parsed query again with other values; had the first call altered q, "paid"
  // would remain here. The bare 3 also shows that IN accepts a single value without wrapping it in
  // a list.
  const ParsedQuery b2 = bind_params(q, R"({"s":"open","ids":3})");

  // The parsed query still holds its parameter nodes.
  ASSERT_NE(q.target->filter->right_expr, nullptr);
  EXPECT_EQ(q.target->filter->right_expr->kind, ExprKind::Param);
  ASSERT_NE(q.where->right_expr, nullptr);

  EXPECT_EQ(describe(b1.target->filter->right), "String:paid");
  EXPECT_EQ(describe(b2.target->filter->right), "String:open");
  EXPECT_EQ(describe(b1.where->right), "List[Int:1,Int:2]");
  EXPECT_EQ(describe(b2.where->right), "Int:3");

  // The sets hold addresses, not contents, so equal but separately allocated nodes do not count as
  // shared. Both trees must stay alive during the comparison, because a freed address could be
  // reused.
  std::set<const Expr*> original, bound;
  collect_nodes(q.target, original);
  collect_nodes(q.where, original);
  collect_nodes(b1.target, bound);
  collect_nodes(b1.where, bound);
  for (const Expr* n : bound) EXPECT_EQ(original.count(n), 0u);
}

}  // namespace
}  // namespace relql
