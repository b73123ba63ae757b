/*
 * Turns a batch of cells into the input of the forward pass and its raw output back into the
 * caller's layout. reorder sorts each sequence by column with padding last; build_segments derives
 * from that order three kinds of query and key groups and cuts them into work items; encode
 * computes the starting vector of each cell. prepare_with_cap runs these in turn, then moves the
 * arrays of the ordered batch into its results. Positions are in prepared order throughout, and
 * source_positions leads back to the caller's, as scatter_predictions does at the end.
 */
#include "rt/prepare.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "common/hugepages.h"
#include "rt/math.h"
#include "rt/rowops.h"

namespace rt::detail {

namespace {

using Pair = std::pair<int64_t, int32_t>;  // (identifier, prepared position)

// Widened before multiplying, so the product is not formed in a narrower type.
size_t cells(const BatchView& b) { return static_cast<size_t>(b.B) * static_cast<size_t>(b.S); }

// Positions of the cells whose identifier equals id, from pairs sorted by
// (identifier, position).
std::span<const Pair> find_range(const std::vector<Pair>& sorted, int64_t id) {
  // INT32_MIN sorts before every real position, so the search lands on the first pair with this
  // id. In (5,2), (5,7), (9,0), id 5 yields the first two pairs and id 6 an empty range.
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), Pair{id, INT32_MIN});
  auto hi = lo;
  while (hi != sorted.end() && hi->first == id) ++hi;
  return {lo, hi};
}

void append_positions(std::span<const Pair> r, std::vector<int32_t>* out) {
  for (const Pair& p : r) out->push_back(p.second);
}

// The segments of one sequence: `base` is its first slot in the batch.
void sequence_segments(const Ordered& ob, size_t base, int32_t cap,
                       std::array<Groups, kAttnKinds>* g) {
  // Positions p count from the start of the sequence; base is added only to index the batch
  // arrays.
  const int32_t S = ob.S;
  std::vector<Pair> col, node, parent;
  for (int32_t p = 0; p < S; ++p) {
    const size_t i = base + static_cast<size_t>(p);
    if (ob.is_padding[i] != 0) continue;
    // The column goes in the upper half and the table in the lower, so column 3 of table 5 gives
    // 0x300000005. Pairs stay distinct as long as both ids lie in 0 to 2^32 - 1.
    const uint64_t key =
        (static_cast<uint64_t>(ob.column_ids[i]) << 32) ^ static_cast<uint64_t>(ob.table_ids[i]);
    col.emplace_back(static_cast<int64_t>(key), p);
    node.emplace_back(ob.node_ids[i], p);
    for (int k = 0; k < kParentSlots; ++k) {
      const int64_t par = ob.parent_ids[i * kParentSlots + k];
      // A negative parent marks an empty slot.
      if (par >= 0) parent.emplace_back(par, p);
    }
  }
  // Sorting by (identifier, position) keeps each list in prepared order; a
  // cell naming one parent twice yields two equal pairs, both kept.
  std::sort(col.begin(), col.end());
  // find_range searches this list by bisection and depends on the order.
  std::sort(node.begin(), node.end());
  std::sort(parent.begin(), parent.end());

  std::vector<int32_t> q, k;

  // "col": every member queries; only the first `cap` serve as keys.
  for (size_t a = 0; a < col.size();) {
    size_t e = a;
    q.clear();
    while (e < col.size() && col[e].first == col[a].first) q.push_back(col[e++].second);
    // Five members with a cap of 3 give five queries and three keys, the first in prepared order.
    // A cap of zero or less means no limit. The keys are a prefix of q, so no second list is
    // needed.
    const size_t nk =
        cap > 0 && q.size() > static_cast<size_t>(cap) ? static_cast<size_t>(cap) : q.size();
    (*g)[0].add(q, std::span<const int32_t>(q.data(), nk));
    a = e;
  }

  // "feat": cells grouped by (node, parents) in order of first appearance.
  std::vector<int32_t> order;
  for (const Pair& c : node) order.push_back(c.second);
  std::sort(order.begin(), order.end());
  // Parent slots are compared in slot order, so two cells of one node naming the same parents in a
  // different order fall into different groups.
  auto tuple_of = [&](int32_t p) {
    const size_t i = base + static_cast<size_t>(p);
    std::array<int64_t, 1 + kParentSlots> t;
    t[0] = ob.node_ids[i];
    for (int s = 0; s < kParentSlots; ++s) t[1 + s] = ob.parent_ids[i * kParentSlots + s];
    return t;
  };
  std::vector<std::pair<std::array<int64_t, 1 + kParentSlots>, int32_t>> tuples;
  tuples.reserve(order.size());
  for (int32_t p : order) tuples.emplace_back(tuple_of(p), p);
  // Stability keeps positions ascending within equal tuples, so the first entry of each run holds
  // its smallest position.
  std::stable_sort(tuples.begin(), tuples.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // Segment starts, then visited by their first (smallest) position.
  std::vector<std::pair<int32_t, size_t>> starts;
  for (size_t a = 0; a < tuples.size();) {
    size_t e = a;
    while (e < tuples.size() && tuples[e].first == tuples[a].first) ++e;
    starts.emplace_back(tuples[a].second, a);
    a = e;
  }
  std::sort(starts.begin(), starts.end());
  for (const auto& [first_pos, a] : starts) {
    (void)first_pos;
    const auto& t = tuples[a].first;
    q.clear();
    for (size_t e = a; e < tuples.size() && tuples[e].first == t; ++e) {
      q.push_back(tuples[e].second);
    }
    k.clear();
    const int64_t n = t[0];
    // The keys are all cells of the node, even those grouped apart because their parents differ,
    // followed by the cells of each distinct parent. Node 7 with parents 1, 1 and 7 gets the cells
    // of 7 and then those of 1, once each.
    append_positions(find_range(node, n), &k);
    for (int s = 0; s < kParentSlots; ++s) {
      const int64_t par = t[1 + s];
      // The node's own cells are already in k, so a row that names itself must not add them twice.
      if (par < 0 || par == n) continue;
      bool seen = false;
      for (int r = 0; r < s; ++r) seen = seen || t[1 + r] == par;
      if (!seen) append_positions(find_range(node, par), &k);
    }
    (*g)[1].add(q, k);
  }

  // "nbr": a row's cells attend to the cells of the rows that name it.
  for (size_t a = 0; a < parent.size();) {
    size_t e = a;
    while (e < parent.size() && parent[e].first == parent[a].first) ++e;
    auto own = find_range(node, parent[a].first);
    // A parent without cells in this sequence has nobody to ask, so it forms no group.
    if (!own.empty()) {
      q.clear();
      k.clear();
      append_positions(own, &q);
      append_positions(std::span<const Pair>(parent.data() + a, e - a), &k);
      (*g)[2].add(q, k);
    }
    a = e;
  }
}

// Rows of `src` (width w) for the cells `idx` of the ordered batch, gathered
// from the caller's arrays into `dst`.
void gather_rows(const float* src, size_t w, const Ordered& o, std::span<const size_t> idx,
                 float* dst) {
  // Row r of dst belongs to cell idx[r]; the selected cells end up packed without gaps, ready for
  // one product.
  for (size_t r = 0; r < idx.size(); ++r) {
    std::memcpy(dst + r * w, src + o.source(idx[r]) * w, w * sizeof(float));
  }
}

// hidden = RMSNorm(column name projection) + (the mask embedding of the
// cell's type, or the RMSNorm of its value projection) for every cell that
// is not padding.  The products run a chunk of cells at a time, and only
// over the cells whose result is used; a product row depends on its own
// input row alone, so every bit is what a product over the whole batch gives.
void encode(const Model& model, const BatchView& v, const Ordered& o, std::vector<float>* hidden) {
  constexpr size_t kChunk = 256;
  const size_t n = o.is_padding.size();
  hidden->clear();
  vaduz::resize_huge(*hidden, n * kWidth);
  // Sized for text rows, the widest input; scalar types use just the first idx.size() floats.
  std::vector<float> in(kChunk * kTextDim), e(kChunk * kWidth), normed(kWidth);
  std::vector<size_t> idx;
  idx.reserve(kChunk);
  // Indexed by semantic type. Entry 1 is text, which has no scalar array and takes the t == 1
  // branch below.
  const float* scalars[kSemTypes] = {v.number_values, nullptr, v.datetime_values,
                                     v.boolean_values};
  for (size_t c0 = 0; c0 < n; c0 += kChunk) {
    const size_t c1 = std::min(n, c0 + kChunk);
    idx.clear();
    for (size_t i = c0; i < c1; ++i)
      if (o.is_padding[i] == 0) idx.push_back(i);
    gather_rows(v.column_name_embeddings, kTextDim, o, idx, in.data());
    math::matmul(in.data(), model.enc_col_name, e.data(), static_cast<int>(idx.size()));
    // This must come before the loop over types, which adds to the same rows of hidden.
    for (size_t r = 0; r < idx.size(); ++r) {
      rms_norm_rows(e.data() + r * kWidth, kWidth, model.norm_col_name,
                    hidden->data() + idx[r] * kWidth, kWidth, 1, kWidth);
    }
    for (int t = 0; t < kSemTypes; ++t) {
      idx.clear();
      for (size_t i = c0; i < c1; ++i) {
        if (o.is_padding[i] != 0 || o.sem_types[i] != t) continue;
        // A masked cell gets the embedding of its type and never enters idx, so its value does not
        // reach the result.
        if (o.is_masked[i] != 0) {
          float* h = hidden->data() + i * kWidth;
          const float* m = model.mask_emb[t];
          for (int d = 0; d < kWidth; ++d) h[d] += m[d];
        } else {
          idx.push_back(i);
        }
      }
      if (t == 1) {
        gather_rows(v.text_embeddings, kTextDim, o, idx, in.data());
      } else {
        for (size_t r = 0; r < idx.size(); ++r) {
          const float x = scalars[t][o.source(idx[r])];
          // A NaN would spread through the whole row of the product, so it is encoded as zero.
          in[r] = std::isnan(x) ? 0.0f : x;
        }
      }
      // With no cells of this type in the chunk, matmul returns at once and the loop below does
      // nothing.
      math::matmul(in.data(), model.enc[t], e.data(), static_cast<int>(idx.size()));
      for (size_t r = 0; r < idx.size(); ++r) {
        float* h = hidden->data() + idx[r] * kWidth;
        // Normed into a separate row because h already holds the column name part.
        rms_norm_rows(e.data() + r * kWidth, kWidth, model.norm[t], normed.data(), kWidth, 1,
                      kWidth);
        for (int d = 0; d < kWidth; ++d) h[d] += normed[d];
      }
    }
  }
}

}  // namespace

// Text that does not start with a number parses as 0, which sequence_segments treats as no cap.
int32_t parse_col_key_cap(const char* text) {
  if (text == nullptr) return kDefaultColKeyCap;
  // Truncation to 32 bits mirrors how the value has always been read.
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int32_t col_key_cap() {
  // The environment is read on the first call only; later changes have no effect.
  static const int32_t cap = parse_col_key_cap(std::getenv("RT_COL_KEY_CAP"));
  return cap;
}

Ordered reorder(const BatchView& batch) {
  const size_t n = cells(batch);
  const size_t S = static_cast<size_t>(batch.S);
  Ordered o;
  o.B = batch.B;
  o.S = batch.S;
  o.source_positions.resize(n);
  o.node_ids.resize(n);
  o.parent_ids.resize(n * kParentSlots);
  o.column_ids.resize(n);
  o.table_ids.resize(n);
  o.sem_types.resize(n);
  o.is_padding.resize(n);
  o.is_masked.resize(n);
  std::vector<int64_t> key(S);
  std::vector<int32_t> perm(S);
  for (size_t b = 0; b < static_cast<size_t>(batch.B); ++b) {
    const size_t base = b * S;
    for (size_t s = 0; s < S; ++s) {
      // The largest key sends padding to the end. Columns 5, padding, 2, 5 give the permutation 2,
      // 0, 3, 1.
      key[s] = batch.is_padding[base + s] != 0 ? std::numeric_limits<int64_t>::max()
                                               : batch.column_ids[base + s];
    }
    std::iota(perm.begin(), perm.end(), 0);
    // Stable, so cells of one column keep the caller's order, which also decides which of them
    // serve as keys under the cap.
    std::stable_sort(perm.begin(), perm.end(),
                     [&](int32_t x, int32_t y) { return key[x] < key[y]; });
    for (size_t p = 0; p < S; ++p) {
      const size_t dst = base + p;
      const size_t src = base + static_cast<size_t>(perm[p]);
      // Relative to the sequence, not to the whole batch.
      o.source_positions[dst] = perm[p];
      o.node_ids[dst] = batch.node_ids[src];
      std::copy_n(batch.parent_ids + src * kParentSlots, kParentSlots,
                  o.parent_ids.begin() + static_cast<std::ptrdiff_t>(dst * kParentSlots));
      o.column_ids[dst] = batch.column_ids[src];
      o.table_ids[dst] = batch.table_ids[src];
      o.sem_types[dst] = batch.sem_types[src];
      o.is_padding[dst] = batch.is_padding[src];
      o.is_masked[dst] = batch.is_masked[src];
    }
  }
  return o;
}

Segments build_segments(const Ordered& ordered, int32_t cap) {
  Segments seg;
  const size_t S = static_cast<size_t>(ordered.S);
  for (int a = 0; a < kAttnKinds; ++a) seg.groups[a].resize(ordered.B);
  for (int32_t b = 0; b < ordered.B; ++b) {
    std::array<Groups, kAttnKinds> g;
    sequence_segments(ordered, static_cast<size_t>(b) * S, cap, &g);
    for (int a = 0; a < kAttnKinds; ++a) seg.groups[a][b] = std::move(g[a]);
  }
  for (int a = 0; a < kAttnKinds; ++a) {
    for (int32_t b = 0; b < ordered.B; ++b) {
      const Groups& g = seg.groups[a][b];
      for (int32_t j = 0; j < g.size(); ++j) {
        const int32_t q = g.query_offsets[j + 1] - g.query_offsets[j];
        const int32_t k = g.key_offsets[j + 1] - g.key_offsets[j];
        if (q <= 0) continue;
        // Clamped to at least 1, so the logarithm is never negative and a group without keys gives
        // 0. All work items of a group share the value, as they share its keys.
        const float log_keys = std::log(std::max(1.0f, bf16_round(static_cast<float>(k))));
        // If kWorkQueries were 4, ten queries would become the ranges 0-4, 4-8 and 8-10, with the
        // end excluded.
        for (int32_t first = 0; first < q; first += kWorkQueries) {
          seg.work[a].push_back(Work{b, j, first, std::min(first + kWorkQueries, q), log_keys});
        }
      }
    }
  }
  return seg;
}

Prepared prepare_with_cap(const Model& model, const BatchView& batch, Output& out, bool capture,
                          int32_t cap) {
  Ordered o = reorder(batch);
  Prepared p;
  p.B = batch.B;
  p.S = batch.S;
  Segments seg = build_segments(o, cap);
  p.groups = std::move(seg.groups);
  p.work = std::move(seg.work);
  // Must run before the moves below, since it reads the padding and mask flags of o.
  encode(model, batch, o, &p.hidden);
  // Copied, not moved, because the forward pass still needs p.hidden.
  if (capture) out.input_encodings = p.hidden;
  out.B = batch.B;
  out.S = batch.S;
  out.predictions.resize(cells(batch));
  out.is_masked = std::move(o.is_masked);
  out.source_positions = std::move(o.source_positions);
  p.is_padding = std::move(o.is_padding);
  return p;
}

Prepared prepare(const Model& model, const BatchView& batch, Output& out, bool capture) {
  return prepare_with_cap(model, batch, out, capture, col_key_cap());
}

// o may cover part of a larger batch: its sequence g goes to row first + g of values and text.
// Passing null for text skips the text sums, and text_predictions is then not read.
void sum_masked(const Output& o, int32_t first, float* values, float* text) {
  const size_t S = static_cast<size_t>(o.S);
  for (size_t g = 0; g < static_cast<size_t>(o.B); ++g) {
    const size_t b = static_cast<size_t>(first) + g;
    float* t = text != nullptr ? text + b * kTextDim : nullptr;
    // The row is summed into below, so it starts from zero; a sequence without masked cells yields
    // zeros in both outputs.
    if (t != nullptr) std::memset(t, 0, sizeof(float) * kTextDim);
    float sum = 0.0f;
    for (size_t i = g * S; i < (g + 1) * S; ++i) {
      if (o.is_masked[i] == 0) continue;
      sum += o.predictions[i];
      if (t != nullptr) {
        const float* x = o.text_predictions.data() + i * kTextDim;
        for (int j = 0; j < kTextDim; ++j) t[j] += x[j];
      }
    }
    values[b] = sum;
  }
}

void scatter_predictions(const Output& o, int32_t first, float* tokens) {
  const size_t S = static_cast<size_t>(o.S);
  for (size_t g = 0; g < static_cast<size_t>(o.B); ++g) {
    float* row = tokens + (static_cast<size_t>(first) + g) * S;
    for (size_t i = g * S; i < (g + 1) * S; ++i) {
      // Undoes the sort of reorder. With source positions 2, 0, 3, 1, the first prediction goes to
      // row[2]. They are a permutation of the sequence, so each slot is written exactly once,
      // padding included.
      row[static_cast<size_t>(o.source_positions[i])] = o.predictions[i];
    }
  }
}

}  // namespace rt::detail
