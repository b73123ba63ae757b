// A plain reference for context assembly: the algorithm written out step by
// step with standard containers and no shortcuts (every child group read in
// full, every node's admissible-child count recomputed for each call, index
// samples drawn over a full scratch array, one ordering key per walk-visited
// node), so that the library's assembly can be checked against it on any
// graph.  It reads the graph's stored adjacency, which the graph tests check
// on their own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/rng.h"

namespace assemble_reference {

using relgraph::Graph;
using relgraph::Policy;
using relrng::StdRng091;

// A row without a time passes any cutoff. A NaN cutoff makes the comparison false, so then only
// timeless rows pass.
inline bool admissible(double t, double cutoff) { return std::isnan(t) || t <= cutoff; }

// Index sampling with the published method choice, both methods naive.
inline std::vector<uint32_t> sample(StdRng091& r, int32_t length, int32_t amount) {
  if (amount <= 0 || length < amount) return {};
  const double len = length, amt = amount;
  const bool big = length >= 500000;
  bool in_place;
  if (amount <= 11) {
    in_place = false;
  } else if (amount <= 162) {
    // For 3000 entries, 40 picks give (64 + 10) * 40 = 2960 and use the list method, while 41 give
    // 3099.6 and shuffle in place. Both methods draw differently, so the choice changes the
    // result.
    in_place = ((big ? 8.0 / 45.0 : 1.6) * amt + (big ? 70.0 / 9.0 : 10.0)) * amt > len;
  } else {
    in_place = (big ? 330.0 / 9.0 : 270.0) * amt > len;
  }
  const auto n = static_cast<uint32_t>(length), k = static_cast<uint32_t>(amount);
  std::vector<uint32_t> out;
  if (in_place) {
    std::vector<uint32_t> a(n);
    for (uint32_t i = 0; i < n; ++i) a[i] = i;
    for (uint32_t i = 0; i < k; ++i) std::swap(a[i], a[i + r.uniform_below(n - i)]);
    out.assign(a.begin(), a.begin() + k);
  } else {
    for (uint32_t j = n - k; j < n; ++j) {
      const uint32_t t = r.uniform_below(j + 1);
      auto it = std::find(out.begin(), out.end(), t);
      // Earlier picks are all below j, so writing j over the repeated value keeps the picks
      // distinct. With n = 5 and k = 2, drawing 1 and then 1 again yields {4, 1}.
      if (it != out.end()) *it = j;
      out.push_back(t);
    }
  }
  return out;
}

// On success rc is the context size and nodes and flags run in parallel. On -1 or -2 both stay
// empty.
struct Result {
  int32_t rc = 0;
  std::vector<int64_t> nodes;
  std::vector<uint8_t> flags;
};

// Holds the state that successive expansions of one context share: generator, visited depths,
// chosen nodes and charged cells. The target must be expanded first, since later seeds continue
// from its draws and budget. The graph and policy are held by reference and must outlive the
// object.
class Reference {
 public:
  Reference(const Graph& g, const Policy& p, int64_t target, uint64_t base)
      : g_(g), p_(p), target_(target), rng_(base + static_cast<uint64_t>(target) + kContextSalt) {}

  // Distinct salts give the context, walk and pool draws separate generators for the same target.
  static constexpr uint64_t kContextSalt = 0xB0B0B0B0B0B0B0B0ull;
  static constexpr uint64_t kWalkSalt = 0xD0D0D0D0D0D0D0D0ull;
  static constexpr uint64_t kPoolSalt = 0xA5A5A5A5A5A5A5A5ull;

  void expand(int64_t seed, bool focus) {
    std::vector<std::vector<int64_t>> levels = {{seed}};
    std::vector<std::pair<int32_t, int64_t>> stack;
    int64_t spent = 0;
    const double st = g_.times[static_cast<size_t>(seed)];
    // A seed without a time gets an infinite anchor, which admits every child.
    const double anchor_time = std::isnan(st) ? std::numeric_limits<double>::infinity() : st;
    const int32_t anchor_table = g_.table_ids[static_cast<size_t>(seed)];
    for (;;) {
      int32_t depth;
      int64_t v;
      // Pending parents go first, the last pushed leading, and use no random draw. Only when none
      // are left is a child drawn from the shallowest non-empty level.
      if (!stack.empty()) {
        depth = stack.back().first;
        v = stack.back().second;
        stack.pop_back();
      } else {
        size_t i = 0;
        while (i < levels.size() && levels[i].empty()) ++i;
        if (i == levels.size()) return;
        std::vector<int64_t>& level = levels[i];
        const uint32_t j = rng_.uniform_below(static_cast<uint32_t>(level.size()));
        v = level[j];
        // The last entry fills the gap. Later draws pick by position, so this reordering is part
        // of the result.
        level[j] = level.back();
        level.pop_back();
        depth = static_cast<int32_t>(i);
      }
      const size_t vi = static_cast<size_t>(v);
      auto seen = visited_.find(v);
      // A node reached again at a smaller depth is processed once more, so its children are queued
      // at a shallower level.
      if (seen != visited_.end() && seen->second <= depth) continue;
      spent += g_.cells[vi];
      // Reaching the budget ends the whole expansion. The node is not yet marked visited, so a
      // later expansion can still admit it.
      if (spent >= p_.max_seed_cells) return;
      visited_[v] = depth;
      if (selected_.count(v) == 0) {
        int64_t cost = g_.cells[vi];
        // The running total starts at 1 for the target's first cell, so a three-cell target adds 2
        // and brings it to 3.
        if (v == target_) cost = std::max<int64_t>(cost - 1, 0);
        // The check precedes the charge, so the last entrant may overshoot: at total 1 and budget
        // 3, a five-cell node still enters and leaves 6.
        if (total_cells_ >= p_.max_context_cells) {
          full_ = true;
          return;
        }
        selected_.insert(v);
        context_.push_back(v);
        total_cells_ += cost;
        if (total_cells_ >= p_.max_context_cells) full_ = true;
        if (focus) focus_.insert(v);
      }
      for (int64_t k = g_.parent_indptr[vi]; k < g_.parent_indptr[vi + 1]; ++k)
        stack.emplace_back(depth + 1, g_.parents[static_cast<size_t>(k)]);
      std::vector<int64_t> free_list, same;
      for (int64_t k = g_.child_indptr[vi]; k < g_.child_indptr[vi + 1]; ++k) {
        const int64_t c = g_.children[static_cast<size_t>(k)];
        const size_t ci = static_cast<size_t>(c);
        if (!admissible(g_.times[ci], anchor_time)) continue;
        if (g_.same_table_only[ci] == 0) {
          free_list.push_back(c);
        } else if (g_.table_ids[ci] == anchor_table) {
          same.push_back(c);
        }
      }
      // The signed comparison lets a zero or negative limit drop all free children, as the sampler
      // then returns nothing. Within the limit no draw is made and stored order is kept.
      if (static_cast<int64_t>(p_.max_children) < static_cast<int64_t>(free_list.size())) {
        std::vector<int64_t> picked;
        for (uint32_t j : sample(rng_, static_cast<int32_t>(free_list.size()), p_.max_children))
          picked.push_back(free_list[j]);
        free_list = picked;
      }
      // Growing the vector may move its levels, so this must come before the reference to the next
      // level is taken.
      if (levels.size() < static_cast<size_t>(depth) + 2) levels.resize(depth + 2);
      std::vector<int64_t>& next = levels[static_cast<size_t>(depth) + 1];
      next.insert(next.end(), same.begin(), same.end());
      next.insert(next.end(), free_list.begin(), free_list.end());
    }
  }

  const Graph& g_;
  const Policy& p_;
  const int64_t target_;
  StdRng091 rng_;
  std::map<int64_t, int32_t> visited_;
  std::set<int64_t> selected_, focus_;
  std::vector<int64_t> context_;
  int64_t total_cells_ = 1;
  bool full_ = false;
};

inline Result assemble(const Graph& g, int64_t target, double time, const uint8_t* mask,
                       const Policy& p, int64_t pool_start, int64_t pool_size, int32_t max_nodes) {
  Result out;
  if (target < 0 || target >= g.n_nodes) {
    out.rc = -1;
    return out;
  }
  const uint64_t base = relrng::first_u64(relrng::first_u64(p.seed));
  std::vector<int64_t> walk_list, walk_order;
  if (mask != nullptr) {
    // Counts depend on the query time, not on the expansion's anchor, and ignore the same-table
    // rule.
    std::vector<int64_t> child_counts(static_cast<size_t>(g.n_nodes));
    for (int64_t v = 0; v < g.n_nodes; ++v) {
      for (int64_t k = g.child_indptr[v]; k < g.child_indptr[v + 1]; ++k)
        child_counts[v] += admissible(g.times[static_cast<size_t>(g.children[k])], time);
    }
    std::map<int64_t, uint32_t> visits;
    if (p.num_walks > 0 && p.walk_length > 0) {
      StdRng091 rng(base + static_cast<uint64_t>(target) + Reference::kWalkSalt);
      for (int32_t w = 0; w < p.num_walks; ++w) {
        int64_t v = target;
        for (int32_t step = 0;;) {
          // The mask only stops a node from being counted; the walk still passes through it.
          if (mask[v] != 0 && v != target) {
            if (visits[v] == 0) walk_list.push_back(v);
            ++visits[v];
          }
          const int64_t n_par = g.parent_indptr[v + 1] - g.parent_indptr[v];
          const int64_t d = n_par + child_counts[static_cast<size_t>(v)];
          if (d == 0) break;
          const int64_t r = rng.uniform_below(static_cast<uint32_t>(d));
          // Indexing by count requires each row's admissible children to be stored first. With two
          // parents and three such children, r = 3 selects the child at offset 1.
          v = r < n_par ? g.parents[static_cast<size_t>(g.parent_indptr[v] + r)]
                        : g.children[static_cast<size_t>(g.child_indptr[v] + r - n_par)];
          // The node reached by the final step is not counted, so a walk of length 3 counts at
          // most two nodes.
          if (++step >= p.walk_length) break;
        }
      }
    }
    // The pool loop's binary search needs this order.
    std::sort(walk_list.begin(), walk_list.end());
    struct Entry {
      double recency;
      uint32_t visits;
      uint64_t key;
      int64_t node;
    };
    std::vector<Entry> entries;
    for (int64_t v : walk_list) {
      const double t = g.times[static_cast<size_t>(v)];
      // Negative infinity ranks timeless rows last by recency and keeps NaN out of the sort's
      // comparisons.
      entries.push_back({std::isnan(t) ? -std::numeric_limits<double>::infinity() : t, visits[v],
                         relrng::first_u64(base + static_cast<uint64_t>(v)), v});
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      if (p.recent_first && a.recency != b.recency) return a.recency > b.recency;
      if (a.visits != b.visits) return a.visits > b.visits;
      return a.key < b.key;
    });
    for (const Entry& e : entries) walk_order.push_back(e.node);
  }

  Reference a(g, p, target, base);
  a.expand(target, true);
  for (int64_t v : walk_order) {
    if (a.full_) break;
    a.expand(v, false);
  }
  if (!a.full_ && pool_size > 0) {
    // With budget 100 and 40 cells charged, at most 60 pool rows are drawn. Rows skipped below are
    // not replaced.
    const int64_t k =
        std::min<int64_t>(std::max<int64_t>(p.max_context_cells - a.total_cells_, 0), pool_size);
    StdRng091 rng(base + static_cast<uint64_t>(target) + Reference::kPoolSalt);
    for (uint32_t i : sample(rng, static_cast<int32_t>(pool_size), static_cast<int32_t>(k))) {
      if (a.full_) break;
      const int64_t v = pool_start + i;
      if (v == target) continue;
      if (std::binary_search(walk_list.begin(), walk_list.end(), v)) continue;
      if (!admissible(g.times[static_cast<size_t>(v)], time)) continue;
      if (mask != nullptr && mask[v] == 0) continue;
      a.expand(v, false);
    }
  }
  if (static_cast<int64_t>(a.context_.size()) > max_nodes) {
    out.rc = -2;
    return out;
  }
  out.rc = static_cast<int32_t>(a.context_.size());
  out.nodes = a.context_;
  for (int64_t v : a.context_) out.flags.push_back(a.focus_.count(v) ? 1 : 0);
  return out;
}

}  // namespace assemble_reference
