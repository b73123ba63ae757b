// The plan's JSON writer.  Its string escaping is not the parsed-query
// writer's: backspace and form feed go out as \u0008 / \u000c.
#include <cmath>
#include <cstdio>

#include "query/plan.h"
#include "query/render.h"

namespace relql {

namespace {

// A frame bound or step: "inf" / "-inf" as JSON strings, since JSON has no
// infinity.  A NaN has no JSON spelling either; it is written as null rather
// than as an invalid bare word.
void emit_bound(std::string& out, double x) {
  if (std::isinf(x)) {
    out += x > 0 ? "\"inf\"" : "\"-inf\"";
  } else if (std::isnan(x)) {
    out += "null";
  } else {
    // Whole numbers come out without a fraction: 30.0 is written as 30, and 0.5 as 0.5.
    out += num_str(x);
  }
}

void emit_string_array(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    json_escape(out, v[i]);
  }
  out += ']';
}

// Each key is written for every window, with null where a value is absent, so readers can rely on
// a fixed set of keys.
void emit_window(std::string& out, const PlanWindow& w) {
  out += "{\"table\":";
  json_escape(out, w.table);
  out += ",\"time_column\":";
  // Covers a window whose table is not in the schema as well as a table declared without a time
  // column.
  if (w.time_column.empty()) {
    out += "null";
  } else {
    json_escape(out, w.time_column);
  }
  out += ",\"start\":";
  emit_bound(out, w.start);
  out += ",\"end\":";
  emit_bound(out, w.end);
  out += ",\"unit\":";
  json_escape(out, w.unit);
  out += ",\"horizons\":";
  out += std::to_string(w.horizons);
  out += ",\"step\":";
  // The flag decides, not the value, so a step of 0 would still be written as a number.
  if (w.has_step) {
    emit_bound(out, w.step);
  } else {
    out += "null";
  }
  out += ",\"role\":";
  json_escape(out, w.role);
  out += '}';
}

}  // namespace

// Appends s to out as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8
// text stays UTF-8.
void json_escape(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall into the
    // control-character branch below; the cast prevents that.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Serializes the plan as one line with a fixed key order. Text passes through json_escape, and
// window bounds and steps through emit_bound, which keep the output valid JSON.
std::string plan_to_json(const LogicalPlan& plan) {
  std::string out;
  // Only a size estimate to save reallocations; the string still grows if the plan needs more.
  out.reserve(256 + plan.target.size() + plan.assuming.size() + 160 * plan.windows.size());
  out += "{\"target\":";
  json_escape(out, plan.target);
  out += ",\"task_type\":";
  const auto task = static_cast<size_t>(plan.task_type);
  // A task type beyond the name table is written as an empty string.
  json_escape(out, task < std::size(kTaskName) ? std::string(kTaskName[task]) : std::string());
  out += ",\"entity_table\":";
  json_escape(out, plan.entity_table);
  out += ",\"entity_pk\":";
  json_escape(out, plan.entity_pk);
  out += ",\"selector_all\":";
  out += plan.selector_all ? "true" : "false";
  out += ",\"selector\":";
  emit_string_array(out, plan.selector);
  out += ",\"output\":";
  json_escape(out, plan.output);
  out += ",\"windows\":[";
  for (size_t i = 0; i < plan.windows.size(); ++i) {
    if (i) out += ',';
    emit_window(out, plan.windows[i]);
  }
  out += "],\"where_present\":";
  out += plan.where_present ? "true" : "false";
  out += ",\"assuming_present\":";
  out += plan.assuming_present ? "true" : "false";
  out += ",\"assuming\":";
  // A null here while assuming_present is true means that the clause was given but could not be
  // applied; the warnings say why.
  if (plan.assuming_applicable) {
    json_escape(out, plan.assuming);
  } else {
    out += "null";
  }
  out += ",\"as_of_source\":";
  json_escape(out, plan.as_of_source);
  out += ",\"as_of_param\":";
  // Empty unless the query used AS OF with a bind parameter, so the other sources give null.
  if (plan.as_of_param.empty()) {
    out += "null";
  } else {
    json_escape(out, plan.as_of_param);
  }
  out += ",\"ablations\":";
  emit_string_array(out, plan.ablations);
  out += ",\"warnings\":";
  emit_string_array(out, plan.warnings);
  out += '}';
  return out;
}

}  // namespace relql
