// The CSC adjacency index: group order, newest-first queries against a
// brute-force reference, NaN times, and the exported functions' checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "graph/csc.h"
#include "vaduz_u.h"

namespace {

// Checks the index in two ways: small hand-worked edge lists with spelled-out results, and random
// lists compared with a slow reference. Edge lists live in a plain struct of parallel arrays whose
// pointers go straight to the index constructor. Lookups on the class go through one helper that
// also guards the output buffer, while the last tests call the exported functions with a handle
// that they build, query and free themselves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Edges {
  std::vector<int64_t> src, dst;
  std::vector<double> t;
  int64_t m() const { return static_cast<int64_t>(src.size()); }
};

// The buffer has one slot more than the limit, filled with -9, so the slot just after the returned
// count exists even when the result is full. A negative limit is treated as zero for sizing, since
// it would otherwise become a huge size_t.
std::vector<int64_t> query(const csc::CscAdjacency& idx, int64_t node, double time, int32_t limit) {
  std::vector<int64_t> out(static_cast<size_t>(std::max(limit, 0)) + 1, -9);
  const int64_t k = idx.children(node, time, limit, out.data());
  EXPECT_LE(k, std::max<int64_t>(limit, 0));
  EXPECT_EQ(out[static_cast<size_t>(k)], -9) << "wrote past the count";
  out.resize(static_cast<size_t>(k));
  return out;
}

// Brute force: every admitted edge of `node` (NaN edges always, timed edges
// when not later than `time`, every edge for a NaN cut-off), ordered oldest
// first with NaN edges oldest and ties in input order, then the newest
// `limit` of them newest first.
std::vector<int64_t> reference(const Edges& e, int64_t n, int64_t node, double time,
                               int32_t limit) {
  if (limit < 1 || node < 0 || node >= n) return {};
  std::vector<size_t> kept;
  for (size_t k = 0; k < e.src.size(); ++k)
    if (e.src[k] == node && (std::isnan(e.t[k]) || std::isnan(time) || e.t[k] <= time))
      kept.push_back(k);
  // NaN is replaced by 0.0 because comparing NaN gives no valid ordering for std::sort; the
  // leading 0 or 1 still keeps such edges before a real time of 0.0. The input position comes
  // last, so no two keys are equal and the unstable sort keeps ties in input order.
  auto key = [&](size_t k) {
    return std::make_tuple(std::isnan(e.t[k]) ? 0 : 1, std::isnan(e.t[k]) ? 0.0 : e.t[k], k);
  };
  std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<int64_t> out;
  for (auto it = kept.rbegin(); it != kept.rend() && out.size() < static_cast<size_t>(limit); ++it)
    out.push_back(e.dst[*it]);
  return out;
}

TEST(CscAdjacency, StoredOrderAndQueries) {
  // Node 0 has times 3, 1, 2 for targets 5, 6, 7, which sort to 6, 7, 5; node 1 adds 8, giving the
  // offsets 0, 3, 4.
  const Edges e{{0, 0, 0, 1}, {5, 6, 7, 8}, {3.0, 1.0, 2.0, 0.5}};
  csc::CscAdjacency idx(2, e.m(), e.src.data(), e.dst.data(), e.t.data());
  EXPECT_EQ(idx.indptr, (std::vector<int64_t>{0, 3, 4}));
  EXPECT_EQ(idx.targets, (std::vector<int64_t>{6, 7, 5, 8}));
  EXPECT_EQ(idx.edge_times, (std::vector<double>{1.0, 2.0, 3.0, 0.5}));

  struct Case {
    int64_t node;
    double time;
    int32_t limit;
    std::vector<int64_t> want;
  };
  // At cut-off 2.5 node 0 admits times 1 and 2, so the answer is 7 then 6, and limit 1 keeps just
  // 7. Nodes -1 and 2 lie outside the two-node index and give an empty result.
  const Case kCases[] = {
      {0, 2.5, 10, {7, 6}}, {0, 2.5, 1, {7}},          {0, 0.0, 10, {}},
      {0, 2.0, 10, {7, 6}},  // a cut-off equal to an edge's time admits it
      {0, 3.0, 2, {5, 7}},  {0, 1e300, 10, {5, 7, 6}}, {1, 0.5, 3, {8}},
      {0, 2.5, 0, {}},      {0, 2.5, -1, {}},          {-1, 2.5, 3, {}},
      {2, 2.5, 3, {}},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(query(idx, c.node, c.time, c.limit), c.want)
        << "node " << c.node << " time " << c.time << " limit " << c.limit;
}

TEST(CscAdjacency, DropsEdgesWithForeignSources) {
  // With two nodes, sources -1 and 2 are dropped. Node 1 keeps 14 (time 1) ahead of 13 (time 2),
  // although 13 came first in the input.
  const Edges e{{-1, 0, 2, 1, 1}, {10, 11, 12, 13, 14}, {1, 1, 1, 2, 1}};
  csc::CscAdjacency idx(2, e.m(), e.src.data(), e.dst.data(), e.t.data());
  EXPECT_EQ(idx.indptr, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(idx.targets, (std::vector<int64_t>{11, 14, 13}));
  // Targets are stored unchanged, even when no node carries their number.
  csc::CscAdjacency neg(-3, e.m(), e.src.data(), e.dst.data(), e.t.data());
  // A negative node count becomes zero, which makes every source foreign. The offsets still hold
  // their single leading 0.
  EXPECT_EQ(neg.n_nodes, 0);
  EXPECT_EQ(neg.indptr, (std::vector<int64_t>{0}));
  EXPECT_TRUE(neg.targets.empty());
}

TEST(CscAdjacency, EqualTimesKeepInputOrder) {
  // Time 4 moves target 3 to the front and the three ties stay as 1, 2, 4. Queries read the group
  // backwards, so ties come out last input first.
  const Edges e{{0, 0, 0, 0}, {1, 2, 3, 4}, {5, 5, 4, 5}};
  csc::CscAdjacency idx(1, e.m(), e.src.data(), e.dst.data(), e.t.data());
  EXPECT_EQ(idx.targets, (std::vector<int64_t>{3, 1, 2, 4}));
  EXPECT_EQ(query(idx, 0, 5, 10), (std::vector<int64_t>{4, 2, 1, 3}));
}

TEST(CscAdjacency, NaNTimesAreOlderThanEveryTimedEdge) {
  const Edges e{{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {2, kNaN, 1, kNaN, 3}};
  csc::CscAdjacency idx(1, e.m(), e.src.data(), e.dst.data(), e.t.data());
  EXPECT_EQ(idx.targets, (std::vector<int64_t>{2, 4, 3, 1, 5}));
  EXPECT_EQ(query(idx, 0, 2.0, 10), (std::vector<int64_t>{1, 3, 4, 2}));
  EXPECT_EQ(query(idx, 0, 0.0, 10), (std::vector<int64_t>{4, 2}));
  // No timed edge here is early enough for minus infinity, so the single slot goes to the later of
  // the two NaN edges.
  EXPECT_EQ(query(idx, 0, -std::numeric_limits<double>::infinity(), 1), (std::vector<int64_t>{4}));
  EXPECT_EQ(query(idx, 0, kNaN, 10), (std::vector<int64_t>{5, 1, 3, 4, 2}));
}

TEST(CscAdjacency, RandomIndexesMatchBruteForce) {
  std::mt19937_64 gen(5);
  for (int trial = 0; trial < 40; ++trial) {
    const int64_t n = static_cast<int64_t>(gen() % 8);
    const size_t m = gen() % 120;
    Edges e;
    for (size_t k = 0; k < m; ++k) {
      // The draw covers -1 to n, so both neighbours of the valid range occur. Adding 2 also keeps
      // the modulus above zero when n is 0, where every edge is dropped.
      e.src.push_back(static_cast<int64_t>(gen() % (n + 2)) - 1);  // some dropped
      e.dst.push_back(static_cast<int64_t>(gen() % 1000));
      e.t.push_back(gen() % 6 == 0 ? kNaN : static_cast<double>(gen() % 10));
    }
    csc::CscAdjacency idx(n, e.m(), e.src.data(), e.dst.data(), e.t.data());
    // Nodes run one past each end. Whole-number times from 0 to 9 make ties common, and the
    // cut-offs fall before, on, between and after them; limit 200 exceeds the largest edge count,
    // 119.
    for (int64_t node = -1; node <= n; ++node)
      for (double time : {-1.0, 0.0, 3.0, 4.5, 9.0, 20.0, kNaN})
        for (int32_t limit : {0, 1, 3, 200})
          ASSERT_EQ(query(idx, node, time, limit), reference(e, n, node, time, limit))
              << "trial " << trial << " node " << node << " time " << time << " limit " << limit;
  }
}

TEST(CscExported, BuildChecks) {
  char err[64] = "";
  void* h = csc_build(4, 0, nullptr, nullptr, nullptr, err, sizeof(err));
  ASSERT_NE(h, nullptr);
  int64_t out[2] = {-9, -9};
  int32_t count = -1;
  EXPECT_EQ(csc_children(h, 1, 2, out, &count, err, sizeof(err), 1.0), 0);
  EXPECT_EQ(count, 0);
  csc_free(h);
  // A negative edge count is accepted like zero, so null edge arrays are fine here too.
  EXPECT_NE(h = csc_build(4, -5, nullptr, nullptr, nullptr, err, sizeof(err)), nullptr);
  csc_free(h);

  const int64_t src[3] = {0, 0, 0}, dst[3] = {1, 2, 3};
  const double t[3] = {1, 2, 3};
  struct Case {
    const int64_t* s;
    const int64_t* d;
    const double* t;
  };
  const Case kCases[] = {{src, dst, nullptr}, {nullptr, dst, t}, {src, nullptr, t}};
  for (const Case& c : kCases) {
    // Clearing the buffer keeps the message of the previous case from satisfying this one.
    err[0] = '\0';
    EXPECT_EQ(csc_build(4, 3, c.s, c.d, c.t, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "null edge array with n_edges > 0");
  }
  csc_free(nullptr);

  // A node count no memory can hold fails cleanly instead of crashing.
  err[0] = '\0';
  EXPECT_EQ(csc_build(std::numeric_limits<int64_t>::max(), 0, nullptr, nullptr, nullptr, err,
                      sizeof(err)),
            nullptr);
  EXPECT_NE(err[0], '\0');
}

TEST(CscExported, ChildrenChecks) {
  const int64_t src[2] = {0, 0}, dst[2] = {7, 8};
  const double t[2] = {1, 2};
  char err[64] = "";
  void* h = csc_build(1, 2, src, dst, t, err, sizeof(err));
  ASSERT_NE(h, nullptr);

  int64_t out[4] = {-9, -9, -9, -9};
  int32_t count = -1;
  // Failures return distinct codes, 1 for a null index and 2 for a null output, and leave the
  // count at -1.
  EXPECT_EQ(csc_children(nullptr, 0, 4, out, &count, err, sizeof(err), 5.0), 1);
  EXPECT_STREQ(err, "null index");
  EXPECT_EQ(count, -1);
  EXPECT_EQ(csc_children(h, 0, 5, nullptr, &count, err, sizeof(err), 5.0), 2);
  EXPECT_STREQ(err, "null out_child with limit > 0");
  EXPECT_EQ(count, -1);

  // With limit 0 nothing is written to the output, so a null pointer is allowed and the count is
  // still set.
  EXPECT_EQ(csc_children(h, 0, 0, nullptr, &count, err, sizeof(err), 5.0), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(csc_children(h, 0, 4, out, &count, err, sizeof(err), 5.0), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 7);
  EXPECT_EQ(out[2], -9);
  // Cut-off 1.5 admits only the edge at time 1, so 7 replaces the 8 left in the first slot by the
  // call before.
  EXPECT_EQ(csc_children(h, 0, 4, out, nullptr, err, sizeof(err), 1.5), 0);  // count optional
  EXPECT_EQ(out[0], 7);
  // Resetting the count shows that the 0 below is written by the call: an unknown node is an empty
  // result, not an error.
  count = -1;
  EXPECT_EQ(csc_children(h, 3, 4, out, &count, err, sizeof(err), 5.0), 0);
  EXPECT_EQ(count, 0);
  csc_free(h);
}

}  // namespace
