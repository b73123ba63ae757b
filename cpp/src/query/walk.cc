// The node collectors shared by the statement passes and validation.
#include "query/walk.h"

namespace relql {

namespace {

// Appends matches in pre-order, an aggregate before anything inside it. The pointers are borrowed
// from the tree, so they must not outlive it.
void collect(const ExprPtr& e, bool columns, AggFilters filters, std::vector<Expr*>& out) {
  Expr* n = e.get();
  if (n == nullptr) return;
  if (n->kind == ExprKind::Agg) {
    out.push_back(n);
    // Skip still records the aggregate itself; only what lies beneath it is left out.
    if (filters == AggFilters::Skip) return;
  } else if (n->kind == ExprKind::Col) {
    if (columns) out.push_back(n);
    return;
  }
  for_each_child(*n, [&](const ExprPtr& c) { collect(c, columns, filters, out); });
}

}  // namespace

void collect_aggregations(const ExprPtr& e, AggFilters filters, std::vector<Expr*>& out) {
  collect(e, /*columns=*/false, filters, out);
}

void collect_columns(const ExprPtr& e, std::vector<Expr*>& out) {
  collect(e, /*columns=*/true, AggFilters::Include, out);
}

}  // namespace relql
