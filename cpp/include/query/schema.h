// The database schema a query is analysed against: tables with their columns,
// primary key and time column, and the foreign-key links between tables.
// Read-only once loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace relql {

// A failure to load a schema.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Column kinds; the values are part of the interface and index the name table.
enum class ValueType : int32_t {
  Number = 0,
  Text = 1,
  Boolean = 2,
  Datetime = 3,
  Categorical = 4,
  Unknown = 5,
};

struct ColumnDef {
  std::string name;  // may be empty
  ValueType type = ValueType::Unknown;
};

struct TableDef {
  std::string name;  // never empty after loading
  std::vector<ColumnDef> columns;
  std::string primary_key;  // empty: no primary key; need not be in `columns`
  std::string time_column;  // empty: no time column; need not be in `columns`

  // First column named exactly `name` (case-sensitive), or null.  Looks only
  // at `columns`, never at the key or time column.
  const ColumnDef* column(const std::string& name) const;
};

// A foreign key: `fk_column` of `from_table` references `to_table`.  Any
// strings are accepted, including names of tables that do not exist.
struct LinkDef {
  std::string from_table;
  std::string fk_column;
  std::string to_table;
};

struct Schema {
  std::vector<TableDef> tables;
  std::vector<LinkDef> links;

  // First table named exactly `name`, or null.  Duplicates after the first
  // are never found.
  const TableDef* table(const std::string& name) const;
  // Every link whose from_table is `name`, in declaration order.  The
  // pointers live as long as the schema.
  std::vector<const LinkDef*> links_from(const std::string& name) const;
};

// Loads a schema from JSON text; throws SchemaError, never returns a partial
// schema.
Schema schema_from_json(const std::string& text);

// schema_from_json through a small process-wide cache: a text seen recently
// (byte for byte the same, compared in full, never by a hash alone) gives
// back the schema loaded then, shared and read-only; any other text is loaded
// and remembered, the least recently used of kSchemaCacheEntries texts making
// way.  Texts over kSchemaCacheMaxBytes are loaded but not kept.  A text that
// fails to load throws exactly as schema_from_json does and is not kept.
// Safe to call from any number of threads.
inline constexpr size_t kSchemaCacheEntries = 8;
inline constexpr size_t kSchemaCacheMaxBytes = size_t{1} << 20;
std::shared_ptr<const Schema> schema_from_json_cached(std::string_view text);

// "number", "text", "boolean", "datetime", "categorical"; "unknown" for
// Unknown and for any value outside the enumeration.
const char* value_type_name(ValueType t);

}  // namespace relql
