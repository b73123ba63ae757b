// Expressions and literals as one line of display text.
#include "query/render.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace relql {

namespace {

// The open interval of doubles whose truncation fits in int64.
constexpr double kTwo63 = 9223372036854775808.0;
// The lower end is included because int64 can hold -2^63, while 2^63 is one too large. NaN fails
// both comparisons and so does not fit.
bool fits_i64(double x) { return x >= -kTwo63 && x < kTwo63; }

// Looks up an enum's name by its position in the table, returning dflt for a value past the end.
template <class Table, class Enum>
std::string_view name_or(const Table& table, Enum v, std::string_view dflt) {
  auto k = static_cast<size_t>(v);
  return k < std::size(table) ? table[k] : dflt;
}

// Declared ahead because render and render_child call each other.
void render(std::string& out, const Expr& e);

// A null child adds nothing, so an incomplete tree leaves a gap in the text instead of crashing.
void render_child(std::string& out, const ExprPtr& e) {
  if (e) render(out, *e);
}

// Appends to one shared buffer through the whole recursion. The text is for display and is not
// complete: a window's step, for instance, is not shown.
void render(std::string& out, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Agg:
      out += name_or(kAggFuncName, e.func, "");
      out += '(';
      out += e.table;
      out += '.';
      out += e.column;
      out += ')';
      // Frames filled in by default have has_window set too, so they appear as if written: a WHERE
      // aggregation without a frame shows "OVER (-inf, 0]". The brackets mark an open start and a
      // closed end.
      if (e.has_window) {
        const Window& w = e.window;
        out += " OVER (";
        out += num_str(w.start);
        out += ", ";
        out += num_str(w.end);
        out += "] ";
        out += name_or(kTimeUnitName, w.unit, "days");
        if (w.horizons > 1) {
          out += " HORIZONS ";
          out += std::to_string(w.horizons);
        }
      }
      return;
    case ExprKind::Col:
      out += e.table;
      out += '.';
      out += e.column;
      return;
    case ExprKind::Cond:
      render_child(out, e.left);
      out += ' ';
      out += name_or(kOperatorText, e.op, "");
      // The null tests take no right operand, so the literal must not be printed after them.
      if (e.op == Operator::IS_NULL || e.op == Operator::IS_NOT_NULL) return;
      out += ' ';
      // An expression on the right takes precedence; the literal is used only when there is none.
      if (e.right_expr) {
        render(out, *e.right_expr);
      } else {
        out += lit_str(e.right);
      }
      return;
    case ExprKind::Logic:
      // Parentheses are written around every AND and OR, so grouping survives without any
      // precedence rules here.
      out += '(';
      render_child(out, e.logic_left);
      out += e.logic_op == LogicOp::OR ? " OR " : " AND ";
      render_child(out, e.logic_right);
      out += ')';
      return;
    case ExprKind::Not:
      out += "NOT (";
      render_child(out, e.operand);
      out += ')';
      return;
    case ExprKind::Arith:
      out += '(';
      render_child(out, e.arith_left);
      out += ' ';
      out += e.arith_op;
      out += ' ';
      render_child(out, e.arith_right);
      out += ')';
      return;
    case ExprKind::Func:
      out += e.func_name;
      out += '(';
      for (size_t k = 0; k < e.args.size(); ++k) {
        if (k) out += ", ";
        render_child(out, e.args[k]);
      }
      out += ')';
      return;
    case ExprKind::Case:
      out += "CASE";
      for (size_t k = 0; k < e.whens.size(); ++k) {
        out += " WHEN ";
        render_child(out, e.whens[k]);
        out += " THEN ";
        // Guards against fewer THEN than WHEN entries, since the two lists are separate vectors.
        if (k < e.thens.size()) render_child(out, e.thens[k]);
      }
      if (e.else_expr) {
        out += " ELSE ";
        render(out, *e.else_expr);
      }
      out += " END";
      return;
    case ExprKind::Lit:
      out += lit_str(e.value);
      return;
    case ExprKind::Param:
      out += ':';
      out += e.param_name;
      return;
  }
}

}  // namespace

std::string expr_to_string(const Expr& e) {
  std::string out;
  render(out, e);
  return out;
}

// Drops the fraction from whole values, so 7.0 gives "7" and 2.5 gives "2.5".
std::string num_str(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined. A value such as 1e20 goes to %g instead and gives "1e+20".
  if (fits_i64(x)) {
    auto i = static_cast<int64_t>(x);
    if (static_cast<double>(i) == x) return std::to_string(i);
  }
  char buf[64];
  // %g keeps six significant digits, so 1234567.5 is shown as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", x);
  return buf;
}

// Display form of a literal, with strings and dates quoted and lists rendered recursively in
// parentheses.
std::string lit_str(const Lit& lit) {
  switch (lit.kind) {
    case LitKind::Int:
      return std::to_string(lit.int_value);
    case LitKind::Float:
      // The stored text wins over the number, which keeps a spelling that num_str would change,
      // such as 0.10.
      return lit.text.empty() ? num_str(lit.float_value) : lit.text;
    case LitKind::String:
    case LitKind::Date:
      return "'" + lit.text + "'";
    case LitKind::Bool:
      return lit.bool_value ? "True" : "False";
    case LitKind::List: {
      std::string out = "(";
      for (size_t k = 0; k < lit.items.size(); ++k) {
        if (k) out += ", ";
        out += lit_str(lit.items[k]);
      }
      out += ')';
      return out;
    }
    case LitKind::Null:
      break;
  }
  return "None";
}

// Bare form, used for entity ids: strings and dates have no quotes, and a list or null gives an
// empty string.
std::string lit_value(const Lit& lit) {
  switch (lit.kind) {
    case LitKind::Int:
      return std::to_string(lit.int_value);
    case LitKind::Float:
      return lit.text.empty() ? num_str(lit.float_value) : lit.text;
    case LitKind::String:
    case LitKind::Date:
      return lit.text;
    case LitKind::Bool:
      return lit.bool_value ? "True" : "False";
    case LitKind::List:
    case LitKind::Null:
      break;
  }
  return "";
}

// Truncates toward zero and saturates: 2.9 gives 2, -2.9 gives -2, and 1e19 gives the largest
// int64.
int64_t trunc_to_i64(double x) {
  // NaN needs its own test, since it fails both comparisons below and would reach the cast, where
  // its conversion is undefined.
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace relql
