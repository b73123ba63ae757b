// Walking an expression tree: the one place that knows which fields of a node
// are its children, and the node collectors the passes share.
#pragma once

#include <vector>

#include "query/ast.h"

namespace relql {

// Calls f(child) for every non-null child of `e`, in one fixed order per
// kind: Agg its filter; Cond left, right_expr; Logic logic_left, logic_right;
// Not operand; Arith arith_left, arith_right; Func the args; Case every
// when, then every then, then else_expr.  Col, Lit and Param have none.
// With a non-const node f receives ExprPtr& and may replace the child.
template <class Node, class F>
void for_each_child(Node& e, F&& f) {
  auto visit = [&f](auto& child) {
    if (child != nullptr) f(child);
  };
  switch (e.kind) {
    case ExprKind::Agg:
      visit(e.filter);
      return;
    case ExprKind::Cond:
      visit(e.left);
      visit(e.right_expr);
      return;
    case ExprKind::Logic:
      visit(e.logic_left);
      visit(e.logic_right);
      return;
    case ExprKind::Not:
      visit(e.operand);
      return;
    case ExprKind::Arith:
      visit(e.arith_left);
      visit(e.arith_right);
      return;
    case ExprKind::Func:
      for (auto& a : e.args) visit(a);
      return;
    case ExprKind::Case:
      for (auto& w : e.whens) visit(w);
      for (auto& t : e.thens) visit(t);
      visit(e.else_expr);
      return;
    case ExprKind::Col:
    case ExprKind::Lit:
    case ExprKind::Param:
      return;
  }
}

// Whether a collector looks inside an aggregation's filter.  The statement
// passes leave nested aggregations alone (they get no default frame), while
// validation checks every aggregation wherever it is written.
enum class AggFilters : bool { Skip = false, Include = true };

// Appends every Agg node of the tree in pre-order.  Null appends nothing.
void collect_aggregations(const ExprPtr& e, AggFilters filters, std::vector<Expr*>& out);
// Appends every Col and Agg node in pre-order, aggregation filters included.
void collect_columns(const ExprPtr& e, std::vector<Expr*>& out);

}  // namespace relql
