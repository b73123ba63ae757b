// Context assembly: grows a bounded, time-respecting, reproducible set of rows
// around one target row by expansions from the target itself, from the nodes
// that random walks from the target visit most, and from rows drawn out of a
// caller-given pool.
//
// Reproducibility rests on two things: every random choice comes from one of
// three generators seeded from the policy seed and the target, and the order
// in which generators are consumed never depends on thread, cache state or
// hash-table layout.
//
// Cost: a call costs in proportion to the rows it processes and the walk
// steps it takes, never to the size of the graph or of the busiest rows it
// passes.  Per-call state lives in per-thread scratch whose reset costs
// nothing (stamped slots) or what the previous call touched; child groups
// are cut at the anchor time by binary search; a busy row's free children are
// sampled through an index (Graph::busy_pos) instead of being listed, and a
// long run of queued children is referenced rather than copied; parents go
// on the stack as ranges; the pool is drawn with a sampler whose memory
// follows the draw, not the pool.  The rows an expansion will read next are
// prefetched while it works on the current one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hugepages.h"
#include "graph/graph.h"
#include "graph/rng.h"

namespace relgraph {
namespace {

constexpr uint64_t kContextSalt = 0xB0B0B0B0B0B0B0B0ull;
constexpr uint64_t kWalkSalt = 0xD0D0D0D0D0D0D0D0ull;
constexpr uint64_t kPoolSalt = 0xA5A5A5A5A5A5A5A5ull;
// Walks up to this long run several at a time (longer ones one by one).
constexpr int32_t kInterleavedWalkLength = 256;

// A row with no time is admissible at every cut-off; a NaN cut-off admits only
// such rows (every comparison with NaN is false).
inline bool admissible(double t, double cutoff) { return std::isnan(t) || t <= cutoff; }

bool same_time(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// How many children of v are admissible at `cutoff`.  They form a prefix of
// v's group (timeless first, then ascending time), found by binary search; at
// a late cut-off one look at the newest child settles the whole group.
int64_t admissible_prefix(const Graph& g, size_t v, double cutoff) {
  const Node* begin = g.children.data() + g.child_indptr[v];
  const Node* end = g.children.data() + g.child_indptr[v + 1];
  const double* times = g.times.data();
  if (begin == end || admissible(times[end[-1]], cutoff)) return end - begin;
  return std::partition_point(begin, end - 1,
                              [&](Node c) { return admissible(times[c], cutoff); }) -
         begin;
}

// ---------------------------------------------------------------------------
// Per-thread walk cache.  A batch of targets at one cut-off time on one graph
// is the common case, so each node's admissible-child count is kept between
// calls; it is computed the first time a walk reaches the node at a given
// (graph, time), so a change of graph or time costs nothing up front.  Graphs
// are told apart by their process-unique id, never by address: a freed
// graph's memory may hold the next graph.

struct WalkSlot {
  uint32_t stamp;       // child_count is valid when this equals the cache's stamp
  int32_t child_count;  // admissible children at the cache's time
  uint32_t visits;      // this call's walk visits; zero between calls
};

class WalkCache {
 public:
  WalkCache() = default;
  WalkCache(const WalkCache&) = delete;
  WalkCache& operator=(const WalkCache&) = delete;
  ~WalkCache() { std::free(slots_); }

  // n_nodes slots whose counts are valid for (g, time) where stamped with
  // stamp(); every visit count is zero.
  WalkSlot* prepare(const Graph& g, double time) {
    const auto n = static_cast<size_t>(g.n_nodes);
    if (n > capacity_) {
      // Fresh zeroed pages are not touched until a walk reaches them, so a
      // large graph costs nothing here either.
      void* p = std::calloc(n, sizeof(WalkSlot));
      if (p == nullptr) throw std::bad_alloc();
      vaduz::advise_huge_pages(p, n * sizeof(WalkSlot));
      std::free(slots_);
      slots_ = static_cast<WalkSlot*>(p);
      capacity_ = n;
      stamp_ = 0;
      valid_ = false;
    }
    if (!valid_ || graph_id_ != g.id || !same_time(time_, time)) {
      valid_ = false;
      if (++stamp_ == 0) {  // wrapped: no old stamp may survive
        for (size_t v = 0; v < capacity_; ++v) slots_[v].stamp = 0;
        stamp_ = 1;
      }
      graph_id_ = g.id;
      time_ = time;
      valid_ = true;
    }
    return slots_;
  }
  uint32_t stamp() const { return stamp_; }

 private:
  WalkSlot* slots_ = nullptr;
  size_t capacity_ = 0;
  uint32_t stamp_ = 0;
  int64_t graph_id_ = 0;
  double time_ = 0.0;
  bool valid_ = false;
};

// Puts the touched visit counts back to zero however the walk phase is left,
// so the next call on this thread starts clean even after an exception.
class VisitReset {
 public:
  VisitReset(WalkSlot* slots, const std::vector<int64_t>& nodes) : slots_(slots), nodes_(nodes) {}
  ~VisitReset() {
    for (int64_t v : nodes_) slots_[static_cast<size_t>(v)].visits = 0;
  }
  VisitReset(const VisitReset&) = delete;
  VisitReset& operator=(const VisitReset&) = delete;

 private:
  WalkSlot* slots_;
  const std::vector<int64_t>& nodes_;
};

// ---------------------------------------------------------------------------
// Per-call node state: the smallest depth at which an expansion processed the
// node, whether it is in the context, and whether it entered during the
// target's own expansion.  Both "selected" and "focus" nodes are always
// processed ones, so one open-addressing table keyed by node holds all three
// sets.  It lives in per-thread scratch: a slot belongs to the current call
// only when it carries the call's stamp, so starting a call costs nothing.
class NodeTable {
 public:
  struct Slot {
    int64_t node;
    int32_t depth;
    uint16_t stamp;  // the call that wrote the slot
    uint8_t selected;
    uint8_t focus;
  };
  static_assert(sizeof(Slot) == 16);

  NodeTable() : slots_(kInitialSlots, Slot{0, 0, 0, 0, 0}) {}

  // Forgets every node.
  void clear() {
    // A table grown by one huge context is not kept for the small ones after.
    if (slots_.size() > kKeepSlots) {
      std::vector<Slot>(kInitialSlots, Slot{0, 0, 0, 0, 0}).swap(slots_);
      stamp_ = 0;
    }
    if (++stamp_ == 0) {  // wrapped: no old stamp may survive
      for (Slot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
    used_ = 0;
  }

  // The slot of `node`, or null when this call never processed it.
  Slot* find(int64_t node) {
    Slot& s = slots_[probe(node)];
    return s.stamp == stamp_ ? &s : nullptr;
  }

  // The slot of `node`, created (unselected, depth 0) when missing.
  Slot& get(int64_t node) {
    size_t i = probe(node);
    if (slots_[i].stamp == stamp_) return slots_[i];
    if (2 * (used_ + 1) > slots_.size()) {
      grow();
      i = probe(node);
    }
    ++used_;
    slots_[i] = Slot{node, 0, stamp_, 0, 0};
    return slots_[i];
  }

 private:
  static constexpr size_t kInitialSlots = 256;    // a power of two
  static constexpr size_t kKeepSlots = 1u << 16;  // largest table kept between calls

  // The slot holding `node` in this call, or the free slot where it would go.
  size_t probe(int64_t node) const {
    const size_t mask = slots_.size() - 1;
    size_t i =
        static_cast<size_t>((static_cast<uint64_t>(node) * 0x9E3779B97F4A7C15ull) >> 17) & mask;
    while (slots_[i].stamp == stamp_ && slots_[i].node != node) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0, 0, 0, 0});
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.stamp == stamp_) slots_[probe(s.node)] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint16_t stamp_ = 0;
};

// One depth's queue of an expansion: a sequence from which a uniformly drawn
// position is taken by moving the last entry into it, and to which runs of
// nodes are appended.  Long runs of a busy row's children are kept as
// references into the graph (kids[pos[i]], or kids[i] without positions)
// instead of being copied, so queueing ten thousand same-table children costs
// as little as queueing one; a position that a take overwrote is then kept
// aside.  Without such runs the level is a plain vector.
class Level {
 public:
  // Runs at least this long are referenced rather than copied.
  static constexpr size_t kReferencedRun = 64;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    items_.clear();
    size_ = 0;
    if (referenced_) {
      segments_.clear();
      // Clearing a hash map writes its whole bucket array: a large one is
      // dropped instead, so that clearing costs what the level held.
      if (moved_.bucket_count() > 256) {
        std::unordered_map<size_t, int64_t>().swap(moved_);
      } else {
        moved_.clear();
      }
      referenced_ = false;
    }
  }

  void push(int64_t v) { append(&v, 1); }

  void append(const int64_t* nodes, size_t n) {
    if (n == 0) return;
    if (!referenced_) {
      for (size_t i = 0; i < n; ++i) items_.push_back(nodes[i]);
      size_ += n;
      return;
    }
    if (segments_.empty() || segments_.back().kids != nullptr) {
      segments_.push_back(Segment{size_, 0, nullptr, nullptr, items_.size()});
    }
    segments_.back().len += n;
    items_.insert(items_.end(), nodes, nodes + n);
    size_ += n;
  }

  // Appends kids[pos[0]], ..., kids[pos[n - 1]] (kids[0 .. n) when pos is
  // null); the arrays must outlive the level's use.
  void append_run(const Node* kids, const uint32_t* pos, size_t n) {
    if (n == 0) return;
    if (!referenced_) {
      referenced_ = true;
      if (size_ > 0) segments_.push_back(Segment{0, size_, nullptr, nullptr, 0});
    }
    segments_.push_back(Segment{size_, n, kids, pos, 0});
    size_ += n;
  }

  // Entry j; then the last entry moves into position j and the level
  // shrinks by one.
  int64_t take(size_t j) {
    if (!referenced_) {
      const int64_t v = items_[j];
      items_[j] = items_.back();
      items_.pop_back();
      --size_;
      return v;
    }
    const size_t last = size_ - 1;
    const int64_t v = at(j);
    const int64_t w = at(last);
    moved_.erase(last);
    Segment& tail = segments_.back();
    if (tail.kids == nullptr) items_.pop_back();
    if (--tail.len == 0) segments_.pop_back();
    --size_;
    if (j != last) moved_[j] = w;
    return v;
  }

 private:
  // Positions [start, start + len) of the level: items_[offset ...] when kids
  // is null, otherwise a referenced run.
  struct Segment {
    size_t start, len;
    const Node* kids;
    const uint32_t* pos;
    size_t offset;
  };

  int64_t at(size_t j) const {
    if (!moved_.empty()) {
      const auto it = moved_.find(j);
      if (it != moved_.end()) return it->second;
    }
    const auto seg = std::upper_bound(segments_.begin(), segments_.end(), j,
                                      [](size_t p, const Segment& s) { return p < s.start; }) -
                     1;
    const size_t i = j - seg->start;
    if (seg->kids == nullptr) return items_[seg->offset + i];
    return seg->kids[seg->pos != nullptr ? seg->pos[i] : i];
  }

  std::vector<int64_t> items_;                 // copied entries, in level order
  std::vector<Segment> segments_;              // only once a run is referenced
  std::unordered_map<size_t, int64_t> moved_;  // overwritten positions of referenced runs
  size_t size_ = 0;
  bool referenced_ = false;
};

// A parent group on the expansion stack: its entries [begin, end) of
// Graph::parents are pushed in ascending order, so the highest-numbered comes
// out first.  Kept as a range so that a row with many parents costs only the
// parents actually taken.  `first` is parents[end - 1] until that entry is
// taken (read from Graph::last_parent), then -1.
struct ParentRange {
  int32_t depth;
  int64_t begin, end;
  int64_t first;
};

// Everything a call needs besides its generators, kept per thread so that a
// call allocates nothing once the thread has seen a context of its size.
struct Scratch {
  WalkCache walk_cache;
  NodeTable nodes;
  std::vector<int64_t> context;
  std::vector<Level> levels;
  size_t levels_used = 0;
  std::vector<ParentRange> stack;
  std::vector<int64_t> free_children;
  std::vector<int64_t> same_table;
  std::vector<int64_t> sampled;
  std::vector<uint32_t> picks;
  std::vector<uint32_t> pool_picks;
  SampleScratch sample;
  // Walks: the visited nodes (ascending), their ranking, and the expansion
  // order.
  std::vector<int64_t> walk_sorted;
  std::vector<int64_t> walk_order;
  struct Entry {
    double recency;  // NaN time ranks as the oldest
    uint32_t visits;
    uint64_t key;
    int64_t node;
  };
  std::vector<Entry> entries;
  std::vector<uint64_t> key_seeds, keys;
  // Interleaved walks: the walk generator's words from stream position
  // walk_words_base on, and each lane's counted nodes.
  std::vector<uint32_t> walk_words;
  std::vector<int64_t> lane_counted;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// base = first_u64(first_u64(seed)); consecutive calls share their seed.
uint64_t derived_base(uint64_t seed) {
  struct Last {
    bool valid = false;
    uint64_t seed = 0, base = 0;
  };
  thread_local Last last;
  if (!last.valid || last.seed != seed) {
    last.valid = false;
    last.base = relrng::first_u64(relrng::first_u64(seed));
    last.seed = seed;
    last.valid = true;
  }
  return last.base;
}

// ---------------------------------------------------------------------------
// One assembly call.  The budgets are accumulated in 64 bits: cell counts
// come from the host unchecked, and an overflowing 32-bit sum would be
// undefined behaviour; for every sum that fits in 32 bits the result is the
// same.
class Assembly {
 public:
  Assembly(const Graph& g, const Policy& p, int64_t target, uint64_t base, Scratch& s)
      : g_(g),
        p_(p),
        target_(target),
        rng_(base + static_cast<uint64_t>(target) + kContextSalt),
        s_(s) {
    s_.nodes.clear();
    s_.context.clear();
  }

  bool full() const { return full_; }
  int64_t total_cells() const { return total_cells_; }
  const std::vector<int64_t>& context() const { return s_.context; }
  bool in_focus(int64_t v) {
    NodeTable::Slot* slot = s_.nodes.find(v);
    return slot != nullptr && slot->focus != 0;
  }

  void expand(int64_t seed, bool focus);

 private:
  // Takes the next item: the top of the stack, else a uniformly random entry
  // of the lowest non-empty level.  False when both are exhausted.
  bool next_item(int32_t* depth, int64_t* node);
  // Appends to `level` v's children queued for an expansion anchored at
  // (anchor_time, anchor_table): its same-table children, then its free ones
  // (sampled down to max_children).
  void queue_children(size_t v, double anchor_time, int32_t anchor_table, Level& level);
  // Starts loading what processing v reads first, well before it is taken.
  void prefetch_node(int64_t v) const;
  // The level of depth d, cleared first when the expansion had not used it.
  Level& level_at(size_t d);
  // Queues v's children for depth `next` after the next two rows are
  // processed, so that the rows they read load meanwhile (see expand).
  void defer_children(size_t v, size_t next);
  // Queues the children of every deferred row, in order.
  void flush_children();
  struct Deferred {
    size_t node, next;
  };
  Deferred deferred_[3];
  int n_deferred_ = 0;
  double anchor_time_ = 0;
  int32_t anchor_table_ = 0;

  const Graph& g_;
  const Policy& p_;
  const int64_t target_;
  relrng::StdRng091 rng_;
  Scratch& s_;
  int64_t total_cells_ = 1;  // one cell is charged before any node enters
  bool full_ = false;
  // Levels [0, levels_used_) may hold entries; kept in the scratch so that a
  // call also clears what an earlier call (or one left by an exception)
  // leaves behind.
  size_t& levels_used_ = s_.levels_used;
  size_t lowest_ = 0;  // no level below it holds an entry
};

void Assembly::prefetch_node(int64_t v) const {
  const size_t vi = static_cast<size_t>(v);
  __builtin_prefetch(&g_.cells[vi]);
  __builtin_prefetch(&g_.parent_indptr[vi]);
  __builtin_prefetch(&g_.child_indptr[vi]);
  __builtin_prefetch(&g_.last_parent[vi]);
}

bool Assembly::next_item(int32_t* depth, int64_t* node) {
  if (!s_.stack.empty()) {
    ParentRange& top = s_.stack.back();
    *depth = top.depth;
    if (top.first >= 0) {
      *node = top.first;
      top.first = -1;
      --top.end;
    } else {
      *node = g_.parents[static_cast<size_t>(--top.end)];
    }
    if (top.end == top.begin) s_.stack.pop_back();
    return true;
  }
  // Entries are only ever appended one level below the item being processed,
  // and stack items lie deeper than the level they started from, so the
  // lowest non-empty level never moves up and a running index finds it.
  while (lowest_ < levels_used_ && s_.levels[lowest_].empty()) ++lowest_;
  if (lowest_ == levels_used_) return false;
  Level& level = s_.levels[lowest_];
  const uint32_t j = rng_.uniform_below(static_cast<uint32_t>(level.size()));
  *node = level.take(j);
  *depth = static_cast<int32_t>(lowest_);
  return true;
}

void Assembly::queue_children(size_t v, double anchor_time, int32_t anchor_table, Level& level) {
  const int64_t begin = g_.child_indptr[v];
  const int64_t end = g_.child_indptr[v + 1];
  const Node* kids = g_.children.data() + begin;
  std::vector<int64_t>& same = s_.same_table;
  std::vector<int64_t>& free_list = s_.free_children;
  same.clear();
  free_list.clear();
  // Copies the lists into the level.  When no parent waits on the stack the
  // level is what the expansion reads next, so the rows it names start
  // loading now; otherwise parent chains come first and the level may never
  // be read (the budget runs out), and loading it would only crowd them out.
  auto append_lists = [&] {
    level.append(same.data(), same.size());
    level.append(free_list.data(), free_list.size());
    if (s_.stack.empty()) {
      for (int64_t c : same) prefetch_node(c);
      for (int64_t c : free_list) prefetch_node(c);
    }
  };

  if (end - begin < Graph::kBusyChildren) {
    // A small group: read the admissible prefix and split it.
    for (int64_t k = 0; k < end - begin; ++k) {
      const size_t c = static_cast<size_t>(kids[k]);
      if (!admissible(g_.times[c], anchor_time)) break;
      if (g_.same_table_only[c] == 0) {
        free_list.push_back(kids[k]);
      } else if (g_.table_ids[c] == anchor_table) {
        same.push_back(kids[k]);
      }
    }
    if (static_cast<int64_t>(p_.max_children) < static_cast<int64_t>(free_list.size())) {
      rand_sample_into(rng_, static_cast<int32_t>(free_list.size()), p_.max_children, s_.picks,
                       s_.sample);
      std::vector<int64_t>& sampled = s_.sampled;
      sampled.clear();
      for (uint32_t j : s_.picks) sampled.push_back(free_list[j]);
      free_list.swap(sampled);
    }
    append_lists();
    return;
  }

  // A busy row: cut the group at the anchor time by binary search, then
  // touch only what is queued; long runs are queued by reference.
  const int64_t cut = admissible_prefix(g_, v, anchor_time);
  const uint32_t* free_pos = nullptr;  // null: every child is free
  int64_t n_free = cut;
  const uint32_t* run_begin = nullptr;
  size_t run_size = 0;
  const auto busy =
      std::lower_bound(g_.busy_nodes.begin(), g_.busy_nodes.end(), static_cast<int64_t>(v));
  if (busy != g_.busy_nodes.end() && *busy == static_cast<int64_t>(v)) {
    const size_t i = static_cast<size_t>(busy - g_.busy_nodes.begin());
    const uint32_t* pos = g_.busy_pos.data();
    const uint32_t* free_begin = pos + g_.busy_offsets[2 * i];
    const uint32_t* same_begin = pos + g_.busy_offsets[2 * i + 1];
    const uint32_t* same_end = pos + g_.busy_offsets[2 * i + 2];
    free_pos = free_begin;
    n_free = std::lower_bound(free_begin, same_begin, static_cast<uint64_t>(cut),
                              [](uint32_t p, uint64_t c) { return p < c; }) -
             free_begin;
    // Same-table-only children are ordered by (table, position): the
    // anchor's table is one run, its admissible ones a prefix of that run.
    auto table_of = [&](uint32_t p) { return g_.table_ids[static_cast<size_t>(kids[p])]; };
    run_begin = std::partition_point(same_begin, same_end,
                                     [&](uint32_t p) { return table_of(p) < anchor_table; });
    const uint32_t* run_end = std::partition_point(
        run_begin, same_end, [&](uint32_t p) { return table_of(p) == anchor_table; });
    run_size = static_cast<size_t>(
        std::partition_point(run_begin, run_end,
                             [&](uint32_t p) { return static_cast<int64_t>(p) < cut; }) -
        run_begin);
  }
  auto free_child = [&](int64_t j) { return kids[free_pos != nullptr ? free_pos[j] : j]; };
  const bool sampled = static_cast<int64_t>(p_.max_children) < n_free;
  if (sampled) {
    rand_sample_into(rng_, static_cast<int32_t>(n_free), p_.max_children, s_.picks, s_.sample);
    for (uint32_t j : s_.picks) free_list.push_back(free_child(j));
  }
  if (run_size >= Level::kReferencedRun) {
    level.append_run(kids, run_begin, run_size);
  } else {
    for (size_t k = 0; k < run_size; ++k) same.push_back(kids[run_begin[k]]);
  }
  if (!sampled && static_cast<size_t>(n_free) >= Level::kReferencedRun) {
    level.append(same.data(), same.size());  // before the run, in queue order
    level.append_run(kids, free_pos, static_cast<size_t>(n_free));
    return;
  }
  if (!sampled) {
    for (int64_t j = 0; j < n_free; ++j) free_list.push_back(free_child(j));
  }
  append_lists();
}

Level& Assembly::level_at(size_t d) {
  std::vector<Level>& levels = s_.levels;
  if (levels_used_ < d + 1) {
    if (levels.size() < d + 1) levels.resize(d + 1);
    for (size_t i = levels_used_; i <= d; ++i) levels[i].clear();
    levels_used_ = d + 1;
  }
  return levels[d];
}

void Assembly::defer_children(size_t v, size_t next) {
  __builtin_prefetch(g_.children.data() + g_.child_indptr[v]);
  deferred_[n_deferred_++] = Deferred{v, next};
  if (n_deferred_ < 3) return;
  // The middle row's group has arrived: start on its children's rows.
  const size_t u = deferred_[1].node;
  const int64_t b = g_.child_indptr[u], e = std::min<int64_t>(g_.child_indptr[u + 1], b + 16);
  for (int64_t k = b; k < e; ++k) {
    const size_t c = static_cast<size_t>(g_.children[static_cast<size_t>(k)]);
    __builtin_prefetch(&g_.times[c]);
    __builtin_prefetch(&g_.same_table_only[c]);
  }
  queue_children(deferred_[0].node, anchor_time_, anchor_table_, level_at(deferred_[0].next));
  deferred_[0] = deferred_[1];
  deferred_[1] = deferred_[2];
  n_deferred_ = 2;
}

void Assembly::flush_children() {
  for (int i = 0; i < n_deferred_; ++i) {
    queue_children(deferred_[i].node, anchor_time_, anchor_table_, level_at(deferred_[i].next));
  }
  n_deferred_ = 0;
}

// An expansion follows parent chains row after row; each row's children are
// read from rows scattered over the graph, so reading them at once would
// stall on every row.  Instead a row's children are queued two rows later:
// its child group is requested when it is processed, its children's rows one
// row later, and the split is read when both have arrived.  The order in
// which children are queued, and so every draw, stays that of queueing them
// at once: nothing between takes a draw except taking from a level, and the
// waiting rows are queued before that.
void Assembly::expand(int64_t seed, bool focus) {
  std::vector<Level>& levels = s_.levels;
  for (size_t i = 0; i < levels_used_; ++i) levels[i].clear();
  if (levels.empty()) levels.emplace_back();
  levels[0].push(seed);
  levels_used_ = 1;
  lowest_ = 0;
  s_.stack.clear();
  n_deferred_ = 0;
  int64_t spent = 0;
  const double seed_time = g_.times[static_cast<size_t>(seed)];
  anchor_time_ = std::isnan(seed_time) ? std::numeric_limits<double>::infinity() : seed_time;
  anchor_table_ = g_.table_ids[static_cast<size_t>(seed)];

  int32_t depth;
  int64_t v;
  for (;;) {
    // Queueing a row's children draws from the context generator, and so
    // does taking an item from a level: rows whose children wait must be
    // queued first.  Parents are taken from the stack without a draw.
    if (s_.stack.empty()) flush_children();
    if (!next_item(&depth, &v)) break;
    const size_t vi = static_cast<size_t>(v);
    // A node is reprocessed only when reached at a strictly smaller depth
    // than any earlier visit in this call.
    if (const NodeTable::Slot* s = s_.nodes.find(v); s != nullptr && s->depth <= depth) {
      continue;
    }
    spent += g_.cells[vi];
    if (spent >= p_.max_seed_cells) break;

    NodeTable::Slot& slot = s_.nodes.get(v);
    slot.depth = depth;
    if (slot.selected == 0) {
      int64_t cost = g_.cells[vi];
      // The target's first cell is the one charged up front.
      if (v == target_) cost = std::max<int64_t>(cost - 1, 0);
      if (total_cells_ >= p_.max_context_cells) {
        full_ = true;
        break;
      }
      slot.selected = 1;
      if (focus) slot.focus = 1;
      s_.context.push_back(v);
      total_cells_ += cost;
      // Once full, the expansion still walks on, but nothing else can enter.
      if (total_cells_ >= p_.max_context_cells) full_ = true;
    }

    // Parents go on the stack as one ascending range, so the highest-numbered
    // parent comes out first and parent chains are followed depth-first.
    // That parent is the next item: its rows load while v's children are
    // read.
    if (const int64_t last = g_.last_parent[vi]; last >= 0) {
      s_.stack.push_back(
          ParentRange{depth + 1, g_.parent_indptr[vi], g_.parent_indptr[vi + 1], last});
      prefetch_node(last);
    }

    defer_children(vi, static_cast<size_t>(depth) + 1);
  }
  // The children of rows already processed are queued (drawing what they
  // draw) even when the expansion ends.
  flush_children();
}

// One step of a walk from v: counts v when the mask marks it (and it is not
// the target), then returns false at a node without admissible neighbours,
// else draws with `draw` and moves to the drawn neighbour.
template <class Draw>
inline bool walk_step(const Graph& g, int64_t target, double time, const uint8_t* mask,
                      WalkSlot* slots, uint32_t stamp, int64_t& v, Draw&& draw, int64_t*& counted) {
  const size_t vi = static_cast<size_t>(v);
  WalkSlot& slot = slots[vi];
  if (mask[vi] != 0 && v != target) *counted++ = v;
  if (slot.stamp != stamp) {
    slot.child_count = static_cast<int32_t>(admissible_prefix(g, vi, time));
    slot.stamp = stamp;
  }
  const int64_t p0 = g.parent_indptr[vi];
  const int64_t n_par = g.parent_indptr[vi + 1] - p0;
  const int64_t degree = n_par + slot.child_count;
  if (degree == 0) return false;
  const int64_t r = draw(static_cast<uint32_t>(degree));
  v = r < n_par ? g.parents[static_cast<size_t>(p0 + r)]
                : g.children[static_cast<size_t>(g.child_indptr[vi] + (r - n_par))];
  return true;
}

// The walks, several at once.  Walk w draws from the stream where walk w - 1
// stopped, so walks are taken in groups whose members start at guessed
// stream positions: walk i of a group at i * walk_length words past the
// group's start, which holds whenever the walks before it ran their full
// length with one word per step (a walk stops early only at a row without
// neighbours; a second word is needed about once in 2^32 / degree draws).
// The group's walks then run side by side, so their cache misses overlap.
// Walks are accepted in order while their guessed start is the true one; the
// first wrong guess and everything after it run again from the true position.
// The counts and every word drawn are exactly those of walking one by one.
void run_walks_interleaved(const Graph& g, int64_t target, double time, const uint8_t* mask,
                           const Policy& p, relrng::StdRng091& rng, WalkSlot* slots, uint32_t stamp,
                           std::vector<int64_t>& seen, Scratch& s) {
  constexpr int kMaxLanes = 16;
  const auto length = static_cast<size_t>(p.walk_length);
  std::vector<uint32_t>& words = s.walk_words;
  std::vector<int64_t>& counted = s.lane_counted;
  counted.resize(kMaxLanes * length);
  words.clear();
  size_t base = 0;  // stream position of words[0]
  size_t pos = 0;   // stream position where the next walk starts
  int lanes = kMaxLanes;
  for (int32_t w = 0; w < p.num_walks;) {
    const int group = static_cast<int>(std::min<int64_t>(lanes, p.num_walks - w));
    // A lane reads at most two words per step, from at most
    // (group - 1) * length words past pos.
    if (pos > base) {
      words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(pos - base));
      base = pos;
    }
    const size_t need = (static_cast<size_t>(group) + 1) * length;
    if (words.size() < need) {
      const size_t have = words.size();
      words.resize(need);
      rng.fill_u32(words.data() + have, need - have);
    }
    int64_t v[kMaxLanes];
    size_t cur[kMaxLanes];
    int64_t* out[kMaxLanes];
    bool live[kMaxLanes];
    for (int i = 0; i < group; ++i) {
      v[i] = target;
      cur[i] = static_cast<size_t>(i) * length;
      out[i] = counted.data() + static_cast<size_t>(i) * length;
      live[i] = true;
    }
    for (size_t step = 0; step < length; ++step) {
      for (int i = 0; i < group; ++i) {
        if (!live[i]) continue;
        auto draw = [&](uint32_t range) {
          return relrng::uniform_below_words(words.data(), &cur[i], range);
        };
        live[i] = walk_step(g, target, time, mask, slots, stamp, v[i], draw, out[i]);
      }
    }
    // Accept walks in order while each starts where the one before ended.
    size_t expect = 0;
    int accepted = 0;
    for (int i = 0; i < group; ++i) {
      if (static_cast<size_t>(i) * length != expect) break;
      for (const int64_t* c = counted.data() + static_cast<size_t>(i) * length; c != out[i]; ++c) {
        WalkSlot& slot = slots[static_cast<size_t>(*c)];
        // Appended before counting, so the reset guard covers every
        // nonzero entry even if the append throws.
        if (slot.visits == 0) seen.push_back(*c);
        ++slot.visits;
      }
      expect = cur[i];
      ++accepted;
    }
    pos = base + expect;
    w += accepted;
    // Walks that stop early waste the lanes after them: narrow the groups
    // while that happens, widen them again when it stops.
    lanes = accepted < group ? std::max(1, accepted) : std::min(kMaxLanes, 2 * lanes);
  }
}

// Fills s.walk_sorted with the walk-visited nodes, ascending by node number,
// and s.walk_order with the order in which they are expanded: by recency
// (when asked), then visit count descending, then a per-node key derived
// from the seed.
void run_walks(const Graph& g, int64_t target, double time, const uint8_t* mask, const Policy& p,
               uint64_t base, Scratch& s) {
  std::vector<int64_t>& seen = s.walk_sorted;
  seen.clear();
  s.walk_order.clear();
  WalkSlot* slots = s.walk_cache.prepare(g, time);
  const uint32_t stamp = s.walk_cache.stamp();
  std::vector<Scratch::Entry>& entries = s.entries;
  entries.clear();
  {
    // The counts are read while ranking and put back to zero when this block
    // ends.
    VisitReset reset(slots, seen);
    if (p.num_walks > 0 && p.walk_length > 0) {
      relrng::StdRng091 rng(base + static_cast<uint64_t>(target) + kWalkSalt);
      if (p.walk_length <= kInterleavedWalkLength) {
        run_walks_interleaved(g, target, time, mask, p, rng, slots, stamp, seen, s);
      } else {
        int64_t counted[1];
        auto draw = [&](uint32_t range) { return rng.uniform_below(range); };
        for (int32_t w = 0; w < p.num_walks; ++w) {
          int64_t v = target;
          for (int32_t step = 0; step < p.walk_length; ++step) {
            int64_t* c = counted;
            const bool go_on = walk_step(g, target, time, mask, slots, stamp, v, draw, c);
            if (c != counted) {
              WalkSlot& slot = slots[static_cast<size_t>(counted[0])];
              if (slot.visits == 0) seen.push_back(counted[0]);
              ++slot.visits;
            }
            if (!go_on) break;
          }
        }
      }
    }
    std::sort(seen.begin(), seen.end());
    entries.reserve(seen.size());
    for (int64_t v : seen) {
      const double t = g.times[static_cast<size_t>(v)];
      entries.push_back(Scratch::Entry{std::isnan(t) ? -std::numeric_limits<double>::infinity() : t,
                                       slots[static_cast<size_t>(v)].visits, 0, v});
    }
  }

  // The order is the stable sort of the ascending node list by (recency,
  // visits, key), which is the total order (recency, visits, key, node).  The
  // keys only matter among entries tied on the rest, so they are derived for
  // those alone, many per pass.
  const bool recent_first = p.recent_first;
  auto tied = [recent_first](const Scratch::Entry& a, const Scratch::Entry& b) {
    return (!recent_first || a.recency == b.recency) && a.visits == b.visits;
  };
  std::sort(entries.begin(), entries.end(),
            [recent_first](const Scratch::Entry& a, const Scratch::Entry& b) {
              if (recent_first && a.recency != b.recency) return a.recency > b.recency;
              if (a.visits != b.visits) return a.visits > b.visits;
              return a.node < b.node;
            });
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && tied(entries[i], entries[j])) ++j;
    if (j - i > 1) {
      s.key_seeds.clear();
      for (size_t k = i; k < j; ++k)
        s.key_seeds.push_back(base + static_cast<uint64_t>(entries[k].node));
      s.keys.resize(j - i);
      relrng::first_u64_batch(s.key_seeds.data(), j - i, s.keys.data());
      for (size_t k = i; k < j; ++k) entries[k].key = s.keys[k - i];
      std::sort(entries.begin() + static_cast<ptrdiff_t>(i),
                entries.begin() + static_cast<ptrdiff_t>(j),
                [](const Scratch::Entry& a, const Scratch::Entry& b) {
                  return a.key != b.key ? a.key < b.key : a.node < b.node;
                });
    }
    i = j;
  }
  s.walk_order.reserve(entries.size());
  for (const Scratch::Entry& e : entries) s.walk_order.push_back(e.node);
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

  const uint64_t base = derived_base(policy.seed);
  Scratch& s = thread_scratch();
  s.walk_sorted.clear();
  s.walk_order.clear();
  if (mask != nullptr) run_walks(*this, target, time, mask, policy, base, s);

  Assembly a(*this, policy, target, base, s);
  a.expand(target, true);
  for (size_t i = 0; i < s.walk_order.size(); ++i) {
    if (a.full()) break;
    a.expand(s.walk_order[i], false);
  }

  if (!a.full() && pool_size > 0) {
    // At most one draw per remaining cell, and never more than the pool.
    const int64_t k = std::clamp<int64_t>(policy.max_context_cells - a.total_cells(), 0, pool_size);
    relrng::StdRng091 rng(base + static_cast<uint64_t>(target) + kPoolSalt);
    rand_sample_into(rng, static_cast<int32_t>(pool_size), static_cast<int32_t>(k), s.pool_picks,
                     s.sample);
    for (uint32_t i : s.pool_picks) {
      if (a.full()) break;
      const int64_t v = pool_start + static_cast<int64_t>(i);
      const size_t vi = static_cast<size_t>(v);
      if (v == target) continue;
      if (std::binary_search(s.walk_sorted.begin(), s.walk_sorted.end(), v)) continue;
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
