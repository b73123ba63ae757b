// Context assembly: grows a bounded, time-respecting, reproducible set of rows
// around one target row by expansions from the target itself, from the nodes
// that random walks from the target visit most, and from rows drawn out of a
// caller-given pool.
//
// Reproducibility rests on two things: every random choice comes from one of
// three generators seeded from the policy seed and the target, and the order
// in which generators are consumed never depends on thread, cache state or
// hash-table layout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/rng.h"

namespace relgraph {
namespace {

constexpr uint64_t kContextSalt = 0xB0B0B0B0B0B0B0B0ull;
constexpr uint64_t kWalkSalt = 0xD0D0D0D0D0D0D0D0ull;
constexpr uint64_t kPoolSalt = 0xA5A5A5A5A5A5A5A5ull;

// A row with no time is admissible at every cut-off; a NaN cut-off admits only
// such rows (every comparison with NaN is false).
inline bool admissible(double t, double cutoff) { return std::isnan(t) || t <= cutoff; }

// ---------------------------------------------------------------------------
// Per-thread caches.  A batch of targets at one cut-off time on one graph is
// the common case, so the admissible-child counts are kept between calls and
// rebuilt only when the graph or the time changes.  Graphs are told apart by
// their process-unique id, never by address: a freed graph's memory may hold
// the next graph.

struct WalkOverlay {
  int64_t graph_id = 0;
  double time = 0.0;
  bool valid = false;
  // Per node: how many children have a NaN time or a time <= `time`.  These
  // are a prefix of the node's child group, so a walk indexes into it
  // directly.
  std::vector<int32_t> child_counts;
};

WalkOverlay& thread_overlay() {
  thread_local WalkOverlay overlay;
  return overlay;
}

// Visit counts by node, all zero between calls; a call resets only the
// entries it touched, so its cost follows the walks, not the graph size.
std::vector<uint32_t>& thread_visit_counts() {
  thread_local std::vector<uint32_t> counts;
  return counts;
}

bool same_time(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

const std::vector<int32_t>& overlay_for(const Graph& g, double time) {
  WalkOverlay& o = thread_overlay();
  if (o.valid && o.graph_id == g.id && same_time(o.time, time)) {
    return o.child_counts;
  }
  // Invalidate first: should the rebuild throw, a half-written overlay must
  // not be taken for a finished one by the next call.
  o.valid = false;
  const size_t n = static_cast<size_t>(g.n_nodes);
  o.child_counts.resize(n);
  const int64_t* kids = g.children.data();
  const double* times = g.times.data();
  for (size_t v = 0; v < n; ++v) {
    const int64_t* begin = kids + g.child_indptr[v];
    const int64_t* end = kids + g.child_indptr[v + 1];
    // At a late cut-off most groups are admissible whole: one look at the
    // newest child settles them without a search.
    const int64_t* cut = end;
    if (begin != end && !admissible(times[end[-1]], time)) {
      cut = std::partition_point(begin, end - 1,
                                 [&](int64_t c) { return admissible(times[c], time); });
    }
    o.child_counts[v] = static_cast<int32_t>(cut - begin);
  }
  o.graph_id = g.id;
  o.time = time;
  o.valid = true;
  return o.child_counts;
}

// Puts the touched visit counts back to zero however the walk phase is left,
// so the next call on this thread starts clean even after an exception.
class VisitReset {
 public:
  VisitReset(std::vector<uint32_t>& counts, const std::vector<int64_t>& nodes)
      : counts_(counts), nodes_(nodes) {}
  ~VisitReset() {
    for (int64_t v : nodes_) counts_[static_cast<size_t>(v)] = 0;
  }
  VisitReset(const VisitReset&) = delete;
  VisitReset& operator=(const VisitReset&) = delete;

 private:
  std::vector<uint32_t>& counts_;
  const std::vector<int64_t>& nodes_;
};

// ---------------------------------------------------------------------------
// Per-call node state: the smallest depth at which an expansion processed the
// node, whether it is in the context, and whether it entered during the
// target's own expansion.  Both "selected" and "focus" nodes are always
// processed ones, so one open-addressing table keyed by node holds all three
// sets; it stays small (bounded by the processed nodes) and cache-resident.
class NodeTable {
 public:
  struct Slot {
    int64_t node;  // kEmpty when unused
    int32_t depth;
    uint8_t selected;
    uint8_t focus;
  };
  static constexpr int64_t kEmpty = -1;

  NodeTable() : slots_(kInitialSlots, Slot{kEmpty, 0, 0, 0}) {}

  // The slot of `node`, or null when it was never processed.
  Slot* find(int64_t node) {
    Slot& s = slots_[probe(node)];
    return s.node == node ? &s : nullptr;
  }

  // The slot of `node`, created (unselected, depth 0) when missing.
  Slot& get(int64_t node) {
    size_t i = probe(node);
    if (slots_[i].node == node) return slots_[i];
    if (2 * (used_ + 1) > slots_.size()) {
      grow();
      i = probe(node);
    }
    ++used_;
    slots_[i] = Slot{node, 0, 0, 0};
    return slots_[i];
  }

 private:
  static constexpr size_t kInitialSlots = 256;  // a power of two

  size_t probe(int64_t node) const {
    const size_t mask = slots_.size() - 1;
    size_t i =
        static_cast<size_t>((static_cast<uint64_t>(node) * 0x9E3779B97F4A7C15ull) >> 17) & mask;
    while (slots_[i].node != node && slots_[i].node != kEmpty) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0, 0, 0});
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.node != kEmpty) slots_[probe(s.node)] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// ---------------------------------------------------------------------------
// One assembly call.  The budgets are accumulated in 64 bits: cell counts
// come from the host unchecked, and an overflowing 32-bit sum would be
// undefined behaviour; for every sum that fits in 32 bits the result is the
// same.
class Assembly {
 public:
  Assembly(const Graph& g, const Policy& p, int64_t target, uint64_t base)
      : g_(g), p_(p), target_(target), rng_(base + static_cast<uint64_t>(target) + kContextSalt) {}

  bool full() const { return full_; }
  int64_t total_cells() const { return total_cells_; }
  const std::vector<int64_t>& context() const { return context_; }
  bool in_focus(int64_t v) {
    NodeTable::Slot* s = nodes_.find(v);
    return s != nullptr && s->focus != 0;
  }

  void expand(int64_t seed, bool focus);

 private:
  // Takes the next item: the top of the stack, else a uniformly random entry
  // of the lowest non-empty level.  False when both are exhausted.
  bool next_item(int32_t* depth, int64_t* node);

  const Graph& g_;
  const Policy& p_;
  const int64_t target_;
  relrng::StdRng091 rng_;
  NodeTable nodes_;
  std::vector<int64_t> context_;
  int64_t total_cells_ = 1;  // one cell is charged before any node enters
  bool full_ = false;

  // Expansion scratch, kept across expansions to reuse its capacity.
  std::vector<std::vector<int64_t>> levels_;
  size_t levels_used_ = 0;
  size_t lowest_ = 0;  // no level below it holds an entry
  std::vector<std::pair<int32_t, int64_t>> stack_;
  std::vector<int64_t> free_;
  std::vector<int64_t> same_table_;
  std::vector<int64_t> sampled_;
};

bool Assembly::next_item(int32_t* depth, int64_t* node) {
  if (!stack_.empty()) {
    *depth = stack_.back().first;
    *node = stack_.back().second;
    stack_.pop_back();
    return true;
  }
  // Entries are only ever appended one level below the item being processed,
  // and stack items lie deeper than the level they started from, so the
  // lowest non-empty level never moves up and a running index finds it.
  while (lowest_ < levels_used_ && levels_[lowest_].empty()) ++lowest_;
  if (lowest_ == levels_used_) return false;
  std::vector<int64_t>& level = levels_[lowest_];
  const uint32_t j = rng_.uniform_below(static_cast<uint32_t>(level.size()));
  *node = level[j];
  level[j] = level.back();
  level.pop_back();
  *depth = static_cast<int32_t>(lowest_);
  return true;
}

void Assembly::expand(int64_t seed, bool focus) {
  for (size_t i = 0; i < levels_used_; ++i) levels_[i].clear();
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(seed);
  levels_used_ = 1;
  lowest_ = 0;
  stack_.clear();
  int64_t spent = 0;
  const double seed_time = g_.times[static_cast<size_t>(seed)];
  const double anchor_time =
      std::isnan(seed_time) ? std::numeric_limits<double>::infinity() : seed_time;
  const int32_t anchor_table = g_.table_ids[static_cast<size_t>(seed)];

  int32_t depth;
  int64_t v;
  while (next_item(&depth, &v)) {
    const size_t vi = static_cast<size_t>(v);
    // A node is reprocessed only when reached at a strictly smaller depth
    // than any earlier visit in this call.
    if (const NodeTable::Slot* s = nodes_.find(v); s != nullptr && s->depth <= depth) {
      continue;
    }
    spent += g_.cells[vi];
    if (spent >= p_.max_seed_cells) return;

    NodeTable::Slot& slot = nodes_.get(v);
    slot.depth = depth;
    if (slot.selected == 0) {
      int64_t cost = g_.cells[vi];
      // The target's first cell is the one charged up front.
      if (v == target_) cost = std::max<int64_t>(cost - 1, 0);
      if (total_cells_ >= p_.max_context_cells) {
        full_ = true;
        return;
      }
      slot.selected = 1;
      context_.push_back(v);
      total_cells_ += cost;
      // Once full, the expansion still walks on, but nothing else can enter.
      if (total_cells_ >= p_.max_context_cells) full_ = true;
      if (focus) slot.focus = 1;
    }

    // Parents go on the stack in ascending order, so the highest-numbered
    // parent comes out first and parent chains are followed depth-first.
    for (int64_t k = g_.parent_indptr[vi]; k < g_.parent_indptr[vi + 1]; ++k) {
      stack_.emplace_back(depth + 1, g_.parents[static_cast<size_t>(k)]);
    }

    // Children admissible at the anchor time form a prefix of the group.
    free_.clear();
    same_table_.clear();
    for (int64_t k = g_.child_indptr[vi]; k < g_.child_indptr[vi + 1]; ++k) {
      const int64_t c = g_.children[static_cast<size_t>(k)];
      const size_t ci = static_cast<size_t>(c);
      if (!admissible(g_.times[ci], anchor_time)) break;
      if (g_.same_table_only[ci] == 0) {
        free_.push_back(c);
      } else if (g_.table_ids[ci] == anchor_table) {
        same_table_.push_back(c);
      }
    }
    if (static_cast<int64_t>(p_.max_children) < static_cast<int64_t>(free_.size())) {
      const std::vector<uint32_t> picks =
          rand_sample(rng_, static_cast<int32_t>(free_.size()), p_.max_children);
      sampled_.clear();
      for (uint32_t j : picks) sampled_.push_back(free_[j]);
      free_.swap(sampled_);
    }

    const size_t next = static_cast<size_t>(depth) + 1;
    if (levels_used_ < next + 1) {
      if (levels_.size() < next + 1) levels_.resize(next + 1);
      for (size_t i = levels_used_; i <= next; ++i) levels_[i].clear();
      levels_used_ = next + 1;
    }
    std::vector<int64_t>& level = levels_[next];
    level.insert(level.end(), same_table_.begin(), same_table_.end());
    level.insert(level.end(), free_.begin(), free_.end());
  }
}

// The walk-visited nodes, sorted ascending by node number, and the order in
// which they are expanded: by recency (when asked), then visit count
// descending, then a per-node key derived from the seed.
struct WalkResult {
  std::vector<int64_t> sorted;
  std::vector<int64_t> order;
};

WalkResult run_walks(const Graph& g, int64_t target, double time, const uint8_t* mask,
                     const Policy& p, uint64_t base) {
  WalkResult out;
  const std::vector<int32_t>& child_counts = overlay_for(g, time);
  std::vector<uint32_t>& counts = thread_visit_counts();
  if (counts.size() < static_cast<size_t>(g.n_nodes)) {
    counts.assign(static_cast<size_t>(g.n_nodes), 0);
  }
  std::vector<int64_t>& seen = out.sorted;
  // The counts are read while ranking and put back to zero when this block
  // ends, before `out` is handed back (it may be moved from on return).
  std::vector<uint32_t> visits;
  {
    VisitReset reset(counts, seen);
    if (p.num_walks > 0 && p.walk_length > 0) {
      relrng::StdRng091 rng(base + static_cast<uint64_t>(target) + kWalkSalt);
      for (int32_t w = 0; w < p.num_walks; ++w) {
        int64_t v = target;
        int32_t step = 0;
        for (;;) {
          const size_t vi = static_cast<size_t>(v);
          if (mask[vi] != 0 && v != target) {
            // Appended before counting, so the reset guard covers every
            // nonzero entry even if the append throws.
            if (counts[vi] == 0) seen.push_back(v);
            ++counts[vi];
          }
          const int64_t p0 = g.parent_indptr[vi];
          const int64_t n_par = g.parent_indptr[vi + 1] - p0;
          const int64_t degree = n_par + child_counts[vi];
          if (degree == 0) break;
          const int64_t r = rng.uniform_below(static_cast<uint32_t>(degree));
          v = r < n_par ? g.parents[static_cast<size_t>(p0 + r)]
                        : g.children[static_cast<size_t>(g.child_indptr[vi] + (r - n_par))];
          if (++step >= p.walk_length) break;
        }
      }
    }

    std::sort(seen.begin(), seen.end());
    visits.reserve(seen.size());
    for (int64_t v : seen) visits.push_back(counts[static_cast<size_t>(v)]);
  }
  struct Entry {
    double recency;  // NaN time ranks as the oldest
    uint32_t visits;
    uint64_t key;
    int64_t node;
  };
  std::vector<Entry> entries;
  entries.reserve(seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const int64_t v = seen[i];
    const double t = g.times[static_cast<size_t>(v)];
    entries.push_back(Entry{std::isnan(t) ? -std::numeric_limits<double>::infinity() : t, visits[i],
                            relrng::first_u64(base + static_cast<uint64_t>(v)), v});
  }
  const bool recent_first = p.recent_first;
  std::stable_sort(entries.begin(), entries.end(), [recent_first](const Entry& a, const Entry& b) {
    if (recent_first && a.recency != b.recency) return a.recency > b.recency;
    if (a.visits != b.visits) return a.visits > b.visits;
    return a.key < b.key;
  });
  out.order.reserve(entries.size());
  for (const Entry& e : entries) out.order.push_back(e.node);
  return out;
}

}  // namespace

int32_t Graph::assemble(int64_t target, double time, const uint8_t* mask, const Policy& policy,
                        int64_t pool_start, int64_t pool_size, int64_t* out_nodes,
                        uint8_t* out_flags, int32_t max_nodes) const {
  if (target < 0 || target >= n_nodes) return -1;
  // Pool draws index the graph directly; a range reaching outside it would
  // read foreign memory, so it is refused rather than trusted.
  if (pool_size > 0) {
    if (pool_start < 0 || pool_start > n_nodes - pool_size) {
      throw std::out_of_range("pool range outside [0, n_nodes)");
    }
    if (pool_size > std::numeric_limits<int32_t>::max()) {
      throw std::out_of_range("pool_size must be less than 2^31");
    }
  }

  const uint64_t base = relrng::first_u64(relrng::first_u64(policy.seed));
  WalkResult walks;
  if (mask != nullptr) walks = run_walks(*this, target, time, mask, policy, base);

  Assembly a(*this, policy, target, base);
  a.expand(target, true);
  for (int64_t v : walks.order) {
    if (a.full()) break;
    a.expand(v, false);
  }

  if (!a.full() && pool_size > 0) {
    // At most one draw per remaining cell, and never more than the pool.
    const int64_t k = std::clamp<int64_t>(policy.max_context_cells - a.total_cells(), 0, pool_size);
    relrng::StdRng091 rng(base + static_cast<uint64_t>(target) + kPoolSalt);
    const std::vector<uint32_t> picks =
        rand_sample(rng, static_cast<int32_t>(pool_size), static_cast<int32_t>(k));
    for (uint32_t i : picks) {
      if (a.full()) break;
      const int64_t v = pool_start + static_cast<int64_t>(i);
      const size_t vi = static_cast<size_t>(v);
      if (v == target) continue;
      if (std::binary_search(walks.sorted.begin(), walks.sorted.end(), v)) continue;
      if (!admissible(times[vi], time)) continue;
      if (mask != nullptr && mask[vi] == 0) continue;
      a.expand(v, false);
    }
  }

  const std::vector<int64_t>& ctx = a.context();
  if (static_cast<int64_t>(ctx.size()) > static_cast<int64_t>(max_nodes)) return -2;
  for (size_t i = 0; i < ctx.size(); ++i) {
    out_nodes[i] = ctx[i];
    out_flags[i] = a.in_focus(ctx[i]) ? 1 : 0;
  }
  return static_cast<int32_t>(ctx.size());
}

}  // namespace relgraph
