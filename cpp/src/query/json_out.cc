// The parsed-query JSON: one compact line, keys in a fixed order.
#include "query/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "query/parser.h"
#include "query/render.h"
#include "query/task.h"

namespace relql {

namespace {

// The enum's numeric value is the index, so each table must list its names in enumerator order. A
// value past the end yields dflt, and so does a negative one, because the cast turns it into a
// huge size_t. Callers put the result between quotes without escaping, so table entries must not
// need JSON escapes.
template <class Table, class Enum>
std::string_view name_or(const Table& table, Enum v, std::string_view dflt) {
  auto k = static_cast<size_t>(v);
  return k < std::size(table) ? table[k] : dflt;
}

void emit_int(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check. It writes no terminating NUL, which is why the text is
  // appended by pointer range.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A bound as "inf" / "-inf" (JSON strings) or truncated to an integer.
void emit_bound(std::string& out, double x) {
  // Infinities are taken out first because they have no integer form for trunc_to_i64 to return.
  if (std::isinf(x)) {
    out += x > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    emit_int(out, trunc_to_i64(x));
  }
}

// Writes null for an empty pointer, so the parent can emit its key unconditionally. emitExpr and
// this function call each other, so stack use grows with the height of the tree.
void emit_child(std::string& out, const ExprPtr& e) {
  if (e) {
    emitExpr(out, *e);
  } else {
    out += "null";
  }
}

}  // namespace

// Writes s with its surrounding quotes, escaping what JSON forbids in raw form. The bytes are not
// checked for valid UTF-8; they are copied as they come.
void emitJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, the UTF-8 byte 0xC3 would be -61 and would pass the "below 32" test.
    // As unsigned it is 195 and is copied through.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;  // 127 and UTF-8 bytes pass through
        }
    }
  }
  out += '"';
}

// Lists recurse for their items. Null leaves the switch and shares the final "null" with any kind
// value that has no case.
void emitLit(std::string& out, const Lit& lit) {
  switch (lit.kind) {
    case LitKind::Int:
      emit_int(out, lit.int_value);
      return;
    case LitKind::Float:
      // Keeping the source spelling means 1.50 is written as 1.50, not 1.5. The text must
      // therefore already carry the sign, which the parser sees to when it folds a minus.
      if (!lit.text.empty()) {
        out += lit.text;  // the spelling written in the query
      } else if (std::isfinite(lit.float_value)) {
        // A value bound from parameters has no source spelling: write the
        // shortest text that reads back as the same double.
        char buf[32];
        // The shortest round-trip form of a double needs at most 24 characters, as in
        // -2.2250738585072014e-308, so 32 bytes suffice.
        auto r = std::to_chars(buf, buf + sizeof buf, lit.float_value);
        out.append(buf, r.ptr);
      } else if (std::isinf(lit.float_value)) {
        // A parameter such as 1e999: JSON has no infinities, so use the
        // spelling the window bounds use.
        out += lit.float_value > 0 ? "\"inf\"" : "\"-inf\"";
      } else {
        out += "null";  // NaN has no JSON spelling
      }
      return;
    case LitKind::String:
      emitJsonString(out, lit.text);
      return;
    case LitKind::Bool:
      out += lit.bool_value ? "true" : "false";
      return;
    case LitKind::Date:
      out += "{\"date\":";
      emitJsonString(out, lit.text);
      out += '}';
      return;
    case LitKind::List:
      out += '[';
      for (size_t k = 0; k < lit.items.size(); ++k) {
        if (k) out += ',';
        emitLit(out, lit.items[k]);
      }
      out += ']';
      return;
    case LitKind::Null:
      break;
  }
  out += "null";
}

// Unset step and top_k are written as null instead of being left out, so each window object has
// the same keys. A window from minus infinity to 0 starts with "start":"-inf","end":0.
void emitWindow(std::string& out, const Window& w) {
  out += "{\"start\":";
  emit_bound(out, w.start);
  out += ",\"end\":";
  emit_bound(out, w.end);
  out += ",\"unit\":\"";
  out += name_or(kTimeUnitName, w.unit, "days");
  out += "\",\"horizons\":";
  emit_int(out, w.horizons);
  out += ",\"step\":";
  if (w.has_step) {
    emit_int(out, trunc_to_i64(w.step));
  } else {
    out += "null";
  }
  out += ",\"top_k\":";
  if (w.has_top_k) {
    emit_int(out, w.top_k);
  } else {
    out += "null";
  }
  out += ",\"implied\":";
  out += w.implied ? "true" : "false";
  out += '}';
}

// Each case writes one complete object and returns; only a kind without a case reaches the null at
// the end. Missing children become null through emit_child.
void emitExpr(std::string& out, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Agg:
      out += "{\"kind\":\"agg\",\"func\":\"";
      out += name_or(kAggFuncName, e.func, "COUNT");
      out += "\",\"column\":{\"table\":";
      emitJsonString(out, e.table);
      out += ",\"column\":";
      emitJsonString(out, e.column);
      out += "},\"filter\":";
      emit_child(out, e.filter);
      out += ",\"window\":";
      // parseAggregation sets has_window only for an inline OVER ( ... ). For OVER name it stores
      // just the name, so the node prints null here until its window has been filled in.
      if (e.has_window) {
        emitWindow(out, e.window);
      } else {
        out += "null";
      }
      out += '}';
      return;
    case ExprKind::Col:
      out += "{\"kind\":\"col\",\"table\":";
      emitJsonString(out, e.table);
      out += ",\"column\":";
      emitJsonString(out, e.column);
      out += '}';
      return;
    case ExprKind::Cond:
      out += "{\"kind\":\"cond\",\"left\":";
      emit_child(out, e.left);
      out += ",\"op\":\"";
      out += name_or(kOperatorName, e.op, "EQ");
      out += "\",\"right\":";
      // has_right is also true when the right side is an expression, so right_expr has to be
      // tested as well. `a = 3` gives right 3 and right_expr null; `a = b` gives right null and
      // the column under right_expr. IS NULL leaves both null, and only op tells it apart.
      if (!e.right_expr && e.has_right) {
        emitLit(out, e.right);
      } else {
        out += "null";
      }
      out += ",\"right_expr\":";
      emit_child(out, e.right_expr);
      out += '}';
      return;
    case ExprKind::Logic:
      out += "{\"kind\":\"logic\",\"op\":\"";
      out += e.logic_op == LogicOp::OR ? "OR" : "AND";
      out += "\",\"left\":";
      emit_child(out, e.logic_left);
      out += ",\"right\":";
      emit_child(out, e.logic_right);
      out += '}';
      return;
    case ExprKind::Not:
      out += "{\"kind\":\"not\",\"expr\":";
      emit_child(out, e.operand);
      out += '}';
      return;
    case ExprKind::Arith:
      out += "{\"kind\":\"arith\",\"op\":";
      // arith_op is a single char with no terminator, so the view is given an explicit length of
      // 1.
      emitJsonString(out, std::string_view(&e.arith_op, 1));
      out += ",\"left\":";
      emit_child(out, e.arith_left);
      out += ",\"right\":";
      emit_child(out, e.arith_right);
      out += '}';
      return;
    case ExprKind::Func:
      out += "{\"kind\":\"func\",\"name\":";
      emitJsonString(out, e.func_name);
      out += ",\"args\":[";
      for (size_t k = 0; k < e.args.size(); ++k) {
        if (k) out += ',';
        emit_child(out, e.args[k]);
      }
      out += "]}";
      return;
    case ExprKind::Case:
      out += "{\"kind\":\"case\",\"whens\":[";
      for (size_t k = 0; k < e.whens.size(); ++k) {
        if (k) out += ',';
        out += "{\"cond\":";
        emit_child(out, e.whens[k]);
        out += ",\"then\":";
        // whens and thens are parallel arrays. A condition without a matching result gets
        // "then":null instead of a read past the end.
        emit_child(out, k < e.thens.size() ? e.thens[k] : nullptr);
        out += '}';
      }
      out += "],\"else\":";
      emit_child(out, e.else_expr);
      out += '}';
      return;
    case ExprKind::Lit:
      out += "{\"kind\":\"lit\",\"value\":";
      emitLit(out, e.value);
      out += '}';
      return;
    case ExprKind::Param:
      out += "{\"kind\":\"param\",\"name\":";
      emitJsonString(out, e.param_name);
      out += '}';
      return;
  }
  out += "null";
}

// Optional parts that are absent become null or an empty container, so a reader finds the same
// top-level keys for every query. The reserve is only a starting capacity; longer output still
// grows.
std::string to_json(const ParsedQuery& q) {
  std::string out;
  out.reserve(512);
  out += "{\"explain\":";
  if (q.explain) {
    out += "{\"mode\":\"";
    out += name_or(kExplainModeName, q.explain_mode, "PLAN");
    out += "\",\"format\":\"";
    out += name_or(kExplainFormatName, q.format, "TEXT");
    out += "\"}";
  } else {
    out += "null";
  }
  out += ",\"target\":";
  emit_child(out, q.target);
  out += ",\"entity_key\":{\"table\":";
  emitJsonString(out, q.entity_table);
  out += ",\"column\":";
  // An empty column name means that none was given, and it is written as null to keep it distinct
  // from a real name.
  if (q.entity_column.empty()) {
    out += "null";
  } else {
    emitJsonString(out, q.entity_column);
  }
  out += ",\"inferred\":";
  out += q.entity_from_clause ? "false" : "true";
  out += "},\"where\":";
  emit_child(out, q.where);
  out += ",\"assuming\":";
  emit_child(out, q.assuming);
  out += ",\"as_of\":";
  if (q.has_as_of) {
    out += "{\"kind\":\"";
    out += name_or(kAsOfKindName, q.as_of_kind, "now");
    out += "\",\"value\":";
    // Only Param and Date carry a value. For other kinds null is written whatever as_of_value
    // holds.
    if (q.as_of_kind == AsOfKind::Param || q.as_of_kind == AsOfKind::Date) {
      emitJsonString(out, q.as_of_value);
    } else {
      out += "null";
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"ablations\":[";
  for (size_t k = 0; k < q.ablations.size(); ++k) {
    if (k) out += ',';
    out += "{\"kind\":\"table\",\"name\":";
    emitJsonString(out, q.ablations[k].name);
    out += '}';
  }
  out += "],\"ret\":";
  if (q.has_ret) {
    out += "{\"kind\":\"";
    out += name_or(kReturnKindName, q.ret, "EXPECTED_VALUE");
    out += "\"}";
  } else {
    out += "null";
  }
  out += ",\"windows\":{";
  bool first = true;
  // Windows come out in the iteration order of q.windows, so the order of these keys depends on
  // that container. The first flag handles the commas because this loop has no index.
  for (const auto& [name, w] : q.windows) {
    if (!first) out += ',';
    first = false;
    emitJsonString(out, name);
    out += ':';
    emitWindow(out, w);
  }
  out += "},\"rank\":";
  out += q.rank == RankMode::Classify ? "\"CLASSIFY\""
         : q.rank == RankMode::Rank   ? "\"RANK\""
                                      : "null";
  out += ",\"top_k\":";
  if (q.has_top_k) {
    emit_int(out, q.top_k);
  } else {
    out += "null";
  }
  out += ",\"num_forecasts\":";
  if (q.has_num_forecasts) {
    emit_int(out, q.num_forecasts);
  } else {
    out += "null";
  }
  out += ",\"task_type\":\"";
  // task_type is asked only when there is a target; a query without one is reported as
  // "regression".
  out += q.target ? task_name(task_type(q)) : std::string_view("regression");
  out += "\"}";
  return out;
}

// Nothing is caught here, so whatever parse throws reaches the caller and no partial JSON is
// returned.
std::string parse_to_json(const std::string& text) { return to_json(parse(text)); }

}  // namespace relql
