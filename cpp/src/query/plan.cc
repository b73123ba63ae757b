// Logical planning of a validated, bound query.
#include "query/plan.h"

#include <utility>

#include "query/render.h"
#include "query/validate.h"
#include "query/walk.h"

namespace relql {

namespace {

// Indexed by ReturnKind; the order matters.
constexpr const char* kReturnOutput[] = {"expected_value", "probability", "class",
                                         "distribution",   "multilabel",  "multiclass"};
// Indexed by TaskType; the order matters.
constexpr const char* kTaskOutput[] = {"value", "probability", "class", "ranked",
                                       "value-per-horizon"};

// An explicit RETURN decides the output name, and the task type is consulted only without one. The
// two tables differ, so the same index can mean different things: 3 is "distribution" for a RETURN
// but "ranked" for a task.
std::string output_kind(const ParsedQuery& q, TaskType task) {
  if (q.has_ret) {
    const auto i = static_cast<size_t>(q.ret);
    // The bound check turns an enum value beyond the table into an empty name instead of an
    // out-of-range read.
    return i < std::size(kReturnOutput) ? kReturnOutput[i] : "";
  }
  const auto i = static_cast<size_t>(task);
  return i < std::size(kTaskOutput) ? kTaskOutput[i] : "";
}

// Falls back to "days" for an unknown unit, as the expression renderer does, so a plan's windows
// and its text name the same unit.
std::string unit_name(TimeUnit u) {
  const auto i = static_cast<size_t>(u);
  return std::string(i < std::size(kTimeUnitName) ? kTimeUnitName[i] : "days");
}

// The comparisons that assuming_assignments accepts between a count and a number; every other
// operator makes the clause inapplicable.
bool is_count_bound_op(Operator op) {
  return op == Operator::GT || op == Operator::LT || op == Operator::EQ || op == Operator::GE ||
         op == Operator::LE;
}

}  // namespace

// Walks the tree in pre-order and appends, so an aggregation's window comes before those found
// beneath it. Repeated windows are not merged, and a null expression adds nothing.
void collect_windows(const ExprPtr& e, const Schema& schema, const char* role,
                     std::vector<PlanWindow>& out) {
  const Expr* n = e.get();
  if (n == nullptr) return;
  if (n->kind == ExprKind::Agg && n->has_window) {
    PlanWindow w;
    w.table = n->table;
    // Schema::table returns null for an undeclared table; the window is still recorded, with its
    // time column left unset.
    if (const TableDef* t = schema.table(n->table)) w.time_column = t->time_column;
    w.start = n->window.start;
    w.end = n->window.end;
    w.unit = unit_name(n->window.unit);
    w.horizons = n->window.horizons;
    w.has_step = n->window.has_step;
    w.step = n->window.step;
    w.role = role;
    out.push_back(std::move(w));
  }
  for_each_child(*n, [&](const ExprPtr& c) { collect_windows(c, schema, role, out); });
}

// Tells whether a condition limits the entity to listed ids, and appends them. True with no ids
// means that no entity is listed, which differs from false, where nothing is pinned. On false, ids
// is left untouched.
bool pinned_ids(const ExprPtr& e, const std::string& entity_table, const std::string& entity_pk,
                std::vector<std::string>& ids) {
  if (e == nullptr) return false;
  if (e->kind == ExprKind::Logic) {
    // Under OR the entity may satisfy the other branch, so neither side's ids bound the result;
    // even two pins joined by OR count as unpinned.
    if (e->logic_op != LogicOp::AND) return false;
    std::vector<std::string> l, r;
    const bool lp = pinned_ids(e->logic_left, entity_table, entity_pk, l);
    const bool rp = pinned_ids(e->logic_right, entity_table, entity_pk, r);
    // For example, IN (3, 1, 2) AND IN (2, 3) gives 3, 2. Disjoint lists still return true, with
    // no ids, so a contradiction does not widen to all entities.
    if (lp && rp) {
      // Both sides pin: an entity must satisfy both, so keep L's ids that R
      // also names, in L's order.
      for (std::string& id : l) {
        for (const std::string& other : r) {
          if (id == other) {
            ids.push_back(std::move(id));
            // Leaving at the first match keeps a duplicate in R from adding the id twice, and the
            // moved-from string is not compared again.
            break;
          }
        }
      }
      return true;
    }
    // With one side pinning, the other can only narrow the result further, so the ids are an upper
    // bound on the entities selected.
    if (lp || rp) {
      for (std::string& id : lp ? l : r) ids.push_back(std::move(id));
      return true;
    }
    return false;
  }
  // Only the primary key on the left against a literal counts; a right_expr means the value is
  // computed, not listed.
  if (e->kind == ExprKind::Cond && e->left != nullptr && e->left->kind == ExprKind::Col &&
      e->left->table == entity_table && e->left->column == entity_pk && e->right_expr == nullptr) {
    if (e->op == Operator::EQ) {
      // lit_value leaves out the quotes that lit_str adds, so the literal 'c42' gives the id c42.
      ids.push_back(lit_value(e->right));
      return true;
    }
    if (e->op == Operator::IN) {
      // A scalar bound to an IN parameter pins with no ids.
      if (e->right.kind == LitKind::List) {
        for (const Lit& item : e->right.items) ids.push_back(lit_value(item));
      }
      return true;
    }
  }
  return false;
}

// Stricter than pinned_ids: each operand of the AND chain must itself be a pin. `id = 1 AND x > 2`
// satisfies pinned_ids but not this. Left operands recurse while right ones loop, and a null
// expression is false.
bool pure_pin(const ExprPtr& e, const std::string& entity_table, const std::string& entity_pk) {
  ExprPtr current = e;
  while (current != nullptr && current->kind == ExprKind::Logic &&
         current->logic_op == LogicOp::AND) {
    if (!pure_pin(current->logic_left, entity_table, entity_pk)) return false;
    current = current->logic_right;
  }
  // What remains is not an AND, so pinned_ids judges one condition here; its ids are not needed.
  std::vector<std::string> ignored;
  return pinned_ids(current, entity_table, entity_pk, ignored);
}

// Succeeds only if every AND operand states something concrete, and writes out only on success.
// For example, `t.x = 1 AND t.y = 'b'` becomes "t.x := 1, t.y := 'b'".
bool assuming_assignments(const ExprPtr& e, std::string& out) {
  if (e == nullptr) return false;
  switch (e->kind) {
    case ExprKind::Logic: {
      if (e->logic_op != LogicOp::AND) return false;
      std::string l, r;
      if (!assuming_assignments(e->logic_left, l)) return false;
      if (!assuming_assignments(e->logic_right, r)) return false;
      out = l + ", " + r;
      return true;
    }
    case ExprKind::Cond: {
      // Equality on a column is settled entirely in this branch. Any other operator on a column
      // falls through to the count check and fails there, because its left side is not an
      // aggregation.
      if (e->op == Operator::EQ && e->left != nullptr && e->left->kind == ExprKind::Col) {
        // column = literal: one assignment.
        if (e->left->column == "*" || e->right_expr != nullptr || e->right.kind == LitKind::List) {
          return false;
        }
        out = e->left->table + "." + e->left->column + " := " + lit_str(e->right);
        return true;
      }
      // A count bound such as COUNT(t.*) OVER (...) >= k.
      const Expr* l = e->left.get();
      if (l == nullptr || l->kind != ExprKind::Agg ||
          (l->func != AggFunc::COUNT && l->func != AggFunc::EXISTS)) {
        return false;
      }
      if (e->right_expr != nullptr) return false;
      if (e->right.kind != LitKind::Int && e->right.kind != LitKind::Float) return false;
      if (!is_count_bound_op(e->op)) return false;
      out = expr_to_string(*e);
      return true;
    }
    case ExprKind::Not:
      // NOT is accepted only directly around EXISTS; a negated comparison or AND names no single
      // state to build.
      if (e->operand == nullptr || e->operand->kind != ExprKind::Agg ||
          e->operand->func != AggFunc::EXISTS) {
        return false;
      }
      out = expr_to_string(*e);
      return true;
    case ExprKind::Agg:
      if (e->func != AggFunc::EXISTS) return false;
      out = expr_to_string(*e);
      return true;
    default:
      return false;
  }
}

// Requires a non-null q.target, which is dereferenced at once. The where and assuming clauses may
// be null.
LogicalPlan build_logical_plan(const ParsedQuery& q, const Schema& schema) {
  LogicalPlan plan;
  plan.target = expr_to_string(*q.target);
  plan.task_type = task_type(q, schema);
  plan.entity_table = q.entity_table;
  plan.entity_pk = q.entity_column;

  std::vector<std::string> ids;
  // Without a pin, selector_all and selector keep their LogicalPlan defaults.
  if (pinned_ids(q.where, plan.entity_table, plan.entity_pk, ids)) {
    plan.selector_all = false;
    plan.selector = std::move(ids);
  }
  // Reads plan.task_type, so it has to come after that field is set.
  plan.output = output_kind(q, plan.task_type);

  collect_windows(q.target, schema, "target", plan.windows);
  collect_windows(q.where, schema, "where", plan.windows);
  collect_windows(q.assuming, schema, "assuming", plan.windows);

  plan.where_present = q.where != nullptr;
  plan.assuming_present = q.assuming != nullptr;
  if (q.assuming != nullptr) {
    std::string text;
    // A clause that cannot be applied does not stop planning: the plan is still returned, with a
    // warning holding the clause's text.
    if (assuming_assignments(q.assuming, text)) {
      plan.assuming_applicable = true;
      plan.assuming = std::move(text);
    } else {
      plan.warnings.push_back(
          "ASSUMING '" + expr_to_string(*q.assuming) +
          "' cannot be applied: a counterfactual must state one concrete world - `column = "
          "literal`, or a count bound like `COUNT(t.*) OVER (...) >= k` / EXISTS(t.*), joined by "
          "AND. IN, OR, and inequalities on plain columns describe a set of possible worlds, so "
          "the engine cannot build the context they imply.");
    }
  }

  // A missing AS OF and AS OF NOW share one source. Only the parameter form also copies its value,
  // the parameter's name, into the plan.
  if (!q.has_as_of || q.as_of_kind == AsOfKind::Now) {
    plan.as_of_source = "execution-anchor";
  } else if (q.as_of_kind == AsOfKind::Date) {
    plan.as_of_source = "query-date";
  } else if (q.as_of_kind == AsOfKind::Param) {
    plan.as_of_source = "query-param";
    plan.as_of_param = q.as_of_value;
  }

  plan.ablations.reserve(q.ablations.size());
  for (const Ablation& a : q.ablations) plan.ablations.push_back(a.name);
  return plan;
}

}  // namespace relql
