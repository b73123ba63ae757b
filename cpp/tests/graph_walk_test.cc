// The reference walk counter: walk rules, generator use, argument and
// adjacency checks.
#include <gtest/gtest.h>

#include <vector>

#include "graph/rng.h"
#include "vaduz_u.h"

namespace {

struct Csr {
  std::vector<int32_t> indptr, indices;
  int32_t n() const { return static_cast<int32_t>(indptr.size()) - 1; }
};

std::vector<int32_t> walk(const Csr& g, int32_t start, std::vector<uint8_t> mask, uint64_t seed,
                          int32_t n_walks, int32_t length) {
  std::vector<int32_t> counts(static_cast<size_t>(g.n()), -1);
  EXPECT_EQ(rt_reference_walk_counts(g.n(), g.indptr.data(), g.indices.data(), start, mask.data(),
                                     seed, n_walks, length, counts.data()),
            0);
  return counts;
}

TEST(ReferenceWalk, SmallGraphs) {
  const Csr cycle{{0, 1, 2}, {1, 0}};     // 0 <-> 1
  const Csr isolated{{0, 0, 1}, {0}};     // 0 has no neighbours
  const Csr chain{{0, 1, 2, 2}, {1, 2}};  // 0 -> 1 -> 2 (a dead end)
  struct Case {
    const char* name;
    const Csr* g;
    int32_t start;
    std::vector<uint8_t> mask;
    int32_t n_walks, length;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {
      // Positions 0, 1, 0; the third step is drawn but not counted.
      {"cycle", &cycle, 0, {1, 1}, 1, 3, {2, 1}},
      {"cycle, 4 walks", &cycle, 0, {1, 1}, 4, 3, {8, 4}},
      {"masked-out start still walks", &cycle, 0, {0, 1}, 2, 4, {0, 4}},
      {"no walks", &cycle, 0, {1, 1}, 0, 3, {0, 0}},
      {"zero length", &cycle, 1, {1, 1}, 5, 0, {0, 0}},
      {"isolated start", &isolated, 0, {1, 1}, 7, 5, {7, 0}},
      {"dead end counted once", &chain, 0, {1, 1, 1}, 3, 10, {3, 3, 3}},
      {"length one counts only the start", &chain, 0, {1, 1, 1}, 3, 1, {3, 0, 0}},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(walk(*c.g, c.start, c.mask, 1, c.n_walks, c.length), c.want) << c.name;
}

TEST(ReferenceWalk, DrawsOneBoundedValuePerStepFromOneGenerator) {
  // A hub 0 with three leaves that each lead back only to 0.  A walk of
  // length 2 counts the hub and one leaf, drawing uniform_below(3) to pick
  // the leaf and then uniform_below(1) for the uncounted step back.
  const Csr hub{{0, 3, 4, 5, 6}, {1, 2, 3, 0, 0, 0}};
  for (uint64_t seed : {0ull, 42ull, 1ull << 40}) {
    const int32_t walks = 500;  // several refills' worth of words
    relrng::StdRng091 r(seed);
    std::vector<int32_t> want(4, 0);
    for (int w = 0; w < walks; ++w) {
      ++want[0];
      ++want[1 + r.uniform_below(3)];
      r.uniform_below(1);
    }
    EXPECT_EQ(walk(hub, 0, {1, 1, 1, 1}, seed, walks, 2), want) << seed;
  }
}

TEST(ReferenceWalk, RejectsBadArgumentsWithoutWriting) {
  const std::vector<int32_t> indptr{0, 1, 2}, indices{1, 0};
  const std::vector<uint8_t> mask{1, 1};
  struct Case {
    const char* name;
    int32_t n;
    const int32_t* indptr;
    const int32_t* indices;
    int32_t start;
    const uint8_t* mask;
    int32_t n_walks, length;
    bool null_counts;
  };
  const Case kCases[] = {
      {"no nodes", 0, indptr.data(), indices.data(), 0, mask.data(), 1, 1, false},
      {"negative nodes", -2, indptr.data(), indices.data(), 0, mask.data(), 1, 1, false},
      {"null indptr", 2, nullptr, indices.data(), 0, mask.data(), 1, 1, false},
      {"null indices", 2, indptr.data(), nullptr, 0, mask.data(), 1, 1, false},
      {"null mask", 2, indptr.data(), indices.data(), 0, nullptr, 1, 1, false},
      {"null counts", 2, indptr.data(), indices.data(), 0, mask.data(), 1, 1, true},
      {"negative start", 2, indptr.data(), indices.data(), -1, mask.data(), 1, 1, false},
      {"start = n", 2, indptr.data(), indices.data(), 2, mask.data(), 1, 1, false},
      {"negative walks", 2, indptr.data(), indices.data(), 0, mask.data(), -1, 1, false},
      {"negative length", 2, indptr.data(), indices.data(), 0, mask.data(), 1, -1, false},
  };
  for (const Case& c : kCases) {
    std::vector<int32_t> counts{-5, -5};
    EXPECT_EQ(rt_reference_walk_counts(c.n, c.indptr, c.indices, c.start, c.mask, 3, c.n_walks,
                                       c.length, c.null_counts ? nullptr : counts.data()),
              1)
        << c.name;
    EXPECT_EQ(counts, (std::vector<int32_t>{-5, -5})) << c.name;
  }
}

TEST(ReferenceWalk, RejectsMalformedAdjacency) {
  // Each would make a walk read outside the arrays or index a node that does
  // not exist.  The check covers the whole graph, not only the reached part.
  struct Case {
    const char* name;
    Csr g;
  };
  const Case kCases[] = {
      {"neighbour = n", {{0, 1, 2}, {2, 0}}},
      {"negative neighbour", {{0, 1, 2}, {1, -1}}},
      {"unreached bad neighbour", {{0, 1, 1, 2}, {1, 7}}},
      {"negative first offset", {{-1, 1, 2}, {1, 0}}},
      {"decreasing offsets", {{0, 2, 1}, {1, 0}}},
  };
  for (const Case& c : kCases) {
    std::vector<int32_t> counts(static_cast<size_t>(c.g.n()), -5);
    std::vector<uint8_t> mask(counts.size(), 1);
    EXPECT_EQ(rt_reference_walk_counts(c.g.n(), c.g.indptr.data(), c.g.indices.data(), 0,
                                       mask.data(), 3, 4, 4, counts.data()),
              1)
        << c.name;
    EXPECT_EQ(counts, std::vector<int32_t>(counts.size(), -5)) << c.name;
  }
  // Offsets may start above zero: only indices[indptr[0] .. indptr[n]) is read.
  const Csr offset{{1, 2, 3}, {99, 1, 0}};
  EXPECT_EQ(walk(offset, 0, {1, 1}, 1, 1, 3), (std::vector<int32_t>{2, 1}));
}

}  // namespace
