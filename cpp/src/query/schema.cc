// Schema loading and lookups.  Lookups are linear scans in declaration order:
// schemas are small and the first declaration must win over duplicates.
#include "query/schema.h"

#include <cstring>
#include <utility>

#include "query/json.h"

namespace relql {

namespace {

// Indexed by ValueType; the order matters.
constexpr const char* kValueTypeName[] = {"number", "text", "boolean", "datetime", "categorical"};
constexpr int kNamedValueTypes = sizeof(kValueTypeName) / sizeof(kValueTypeName[0]);

// Exact, case-sensitive match; anything else is Unknown, not an error.
ValueType value_type_from_text(const std::string& s) {
  for (int i = 0; i < kNamedValueTypes; ++i) {
    if (s == kValueTypeName[i]) return static_cast<ValueType>(i);
  }
  return ValueType::Unknown;
}

// The array under `key`, or null when it is missing or not an array.
const JsonValue* array_member(const JsonValue& v, const char* key) {
  const JsonValue* a = v.find(key);
  return a != nullptr && a->kind == JsonValue::Kind::Array ? a : nullptr;
}

}  // namespace

const ColumnDef* TableDef::column(const std::string& name) const {
  for (const ColumnDef& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const TableDef* Schema::table(const std::string& name) const {
  for (const TableDef& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<const LinkDef*> Schema::links_from(const std::string& name) const {
  std::vector<const LinkDef*> out;
  for (const LinkDef& l : links) {
    if (l.from_table == name) out.push_back(&l);
  }
  return out;
}

const char* value_type_name(ValueType t) {
  const auto i = static_cast<int32_t>(t);
  return i >= 0 && i < kNamedValueTypes ? kValueTypeName[i] : "unknown";
}

Schema schema_from_json(const std::string& text) {
  JsonValue root;
  try {
    root = json_parse(text);
  } catch (const JsonError& e) {
    throw SchemaError(e.what());
  }
  if (root.kind != JsonValue::Kind::Object) throw SchemaError("schema JSON must be an object");

  Schema schema;
  if (const JsonValue* tables = array_member(root, "tables")) {
    schema.tables.reserve(tables->items.size());
    for (const JsonValue& t : tables->items) {
      TableDef def;
      def.name = t.str_or("name");
      if (def.name.empty()) throw SchemaError("a table has no name");
      def.primary_key = t.str_or("primary_key");
      def.time_column = t.str_or("time_column");
      if (const JsonValue* cols = array_member(t, "columns")) {
        def.columns.reserve(cols->items.size());
        for (const JsonValue& c : cols->items) {
          def.columns.push_back({c.str_or("name"), value_type_from_text(c.str_or("type"))});
        }
      }
      schema.tables.push_back(std::move(def));
    }
  }
  if (const JsonValue* links = array_member(root, "links")) {
    schema.links.reserve(links->items.size());
    for (const JsonValue& l : links->items) {
      schema.links.push_back({l.str_or("from_table"), l.str_or("fk_column"), l.str_or("to_table")});
    }
  }
  return schema;
}

}  // namespace relql
