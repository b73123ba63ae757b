// The schema the analysis tests run against: customers with their orders and
// the ordered products, plus an event log without a key.
#pragma once

#include <string>

namespace relql_test {

// customers: key listed among the columns, time column signup_date.
// orders: links customer_id and product_id exist only as links.
// products: key product_id is not listed; no time column.
// events: no primary key.
inline const std::string kShopSchema = R"({
  "tables": [
    {"name": "customers", "primary_key": "customer_id", "time_column": "signup_date",
     "columns": [{"name": "customer_id", "type": "number"},
                 {"name": "name", "type": "text"},
                 {"name": "age", "type": "number"},
                 {"name": "vip", "type": "boolean"},
                 {"name": "segment", "type": "categorical"},
                 {"name": "signup_date", "type": "datetime"}]},
    {"name": "orders", "primary_key": "order_id", "time_column": "ordered_at",
     "columns": [{"name": "order_id", "type": "number"},
                 {"name": "amount", "type": "number"},
                 {"name": "status", "type": "categorical"},
                 {"name": "ordered_at", "type": "datetime"}]},
    {"name": "products", "primary_key": "product_id",
     "columns": [{"name": "price", "type": "number"},
                 {"name": "category", "type": "categorical"}]},
    {"name": "events", "time_column": "ts",
     "columns": [{"name": "kind", "type": "text"}, {"name": "ts", "type": "datetime"}]}
  ],
  "links": [
    {"from_table": "orders", "fk_column": "customer_id", "to_table": "customers"},
    {"from_table": "orders", "fk_column": "product_id", "to_table": "products"}
  ]
})";

}  // namespace relql_test
