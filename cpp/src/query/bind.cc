// Parameter binding.  Every node on the way is copied before it is changed,
// because the parser's trees may share subtrees between queries.
#include "query/bind.h"

#include <memory>
#include <utility>

#include "query/walk.h"

namespace relql {

namespace {

[[noreturn]] void throw_missing(const std::string& name, const JsonValue& params) {
  throw ValidationError("query references bind parameter :" + name + ", which was not supplied " +
                        supplied_list(params));
}

const JsonValue& lookup(const std::string& name, const JsonValue& params) {
  const JsonValue* v = params.find(name);
  if (v == nullptr) throw_missing(name, params);
  return *v;
}

// True when x converts to int64 and back unchanged.  The range test comes
// first so that the conversion is always defined; NaN fails it.
bool is_int64(double x, int64_t& out) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(x);
  return static_cast<double>(out) == x;
}

}  // namespace

std::string supplied_list(const JsonValue& params) {
  std::string out = "(params given: ";
  if (params.members.empty()) {
    out += "none";
  } else {
    bool first = true;
    for (const auto& [key, value] : params.members) {  // map order is byte order
      if (!first) out += ", ";
      out += key;
      first = false;
    }
  }
  out += ")";
  return out;
}

Lit lit_from_json(const JsonValue& v, const std::string& name) {
  Lit lit;
  switch (v.kind) {
    case JsonValue::Kind::Null:
      lit.kind = LitKind::Null;
      break;
    case JsonValue::Kind::Bool:
      lit.kind = LitKind::Bool;
      lit.bool_value = v.bool_value;
      break;
    case JsonValue::Kind::Number:
      if (is_int64(v.number, lit.int_value)) {
        lit.kind = LitKind::Int;
      } else {
        // `text` stays empty: the value has no source spelling.
        lit.int_value = 0;
        lit.kind = LitKind::Float;
        lit.float_value = v.number;
      }
      break;
    case JsonValue::Kind::String:
      lit.kind = LitKind::String;
      lit.text = v.text;
      break;
    case JsonValue::Kind::Array:
      lit.kind = LitKind::List;
      lit.items.reserve(v.items.size());
      for (const JsonValue& item : v.items) lit.items.push_back(lit_from_json(item, name));
      break;
    case JsonValue::Kind::Object: {
      const JsonValue* date = v.find("__date__");
      if (date == nullptr || date->kind != JsonValue::Kind::String) {
        throw ValidationError("bind parameter :" + name + " cannot be an object");
      }
      lit.kind = LitKind::Date;
      lit.text = date->text;
      break;
    }
  }
  return lit;
}

ExprPtr bind_expr(const ExprPtr& e, const JsonValue& params) {
  if (e == nullptr) return nullptr;
  if (e->kind == ExprKind::Param) {
    const JsonValue& v = lookup(e->param_name, params);
    auto out = std::make_shared<Expr>(*e);
    out->kind = ExprKind::Lit;
    out->value = lit_from_json(v, e->param_name);
    return out;
  }
  auto out = std::make_shared<Expr>(*e);
  if (e->kind == ExprKind::Cond && e->right_expr != nullptr &&
      e->right_expr->kind == ExprKind::Param) {
    // Ends in the shape of a condition written with a literal on the right.
    const std::string& name = e->right_expr->param_name;
    out->right = lit_from_json(lookup(name, params), name);
    out->has_right = true;
    out->right_expr = nullptr;
  }
  for_each_child(*out, [&](ExprPtr& child) { child = bind_expr(child, params); });
  return out;
}

ParsedQuery bind_params(const ParsedQuery& q, const std::string& params_json) {
  if (params_json.empty()) return q;
  JsonValue params;
  try {
    params = json_parse(params_json);
  } catch (const JsonError& e) {
    throw ValidationError(std::string("bind parameters: ") + e.what());
  }
  if (params.kind != JsonValue::Kind::Object) {
    throw ValidationError("bind parameters must be a JSON object");
  }
  ParsedQuery out = q;
  out.target = bind_expr(q.target, params);
  out.where = bind_expr(q.where, params);
  out.assuming = bind_expr(q.assuming, params);
  return out;
}

}  // namespace relql
