// Batch preparation: cell order, segments, work items, the key cap setting
// and the input encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/prepare.h"

namespace {

using rt::detail::Groups;
using vaduz_test::CellSpec;

constexpr std::array<int64_t, 5> kNone{-1, -1, -1, -1, -1};

CellSpec cell(int64_t node, int64_t column, std::array<int64_t, 5> parents = kNone) {
  CellSpec c;
  c.node = node;
  c.column = column;
  c.parents = parents;
  return c;
}

CellSpec pad() {
  CellSpec c;
  c.padding = true;
  return c;
}

std::vector<int32_t> queries(const Groups& g, int j) {
  return {g.queries.begin() + g.query_offsets[j], g.queries.begin() + g.query_offsets[j + 1]};
}
std::vector<int32_t> keys(const Groups& g, int j) {
  return {g.keys.begin() + g.key_offsets[j], g.keys.begin() + g.key_offsets[j + 1]};
}

// A batch taken as already in prepared order.
rt::detail::Ordered ordered_as_given(const rt::Batch& b) {
  rt::detail::Ordered o;
  o.B = b.B;
  o.S = b.S;
  o.source_positions.resize(b.node_ids.size());
  std::iota(o.source_positions.begin(), o.source_positions.end(), 0);
  o.node_ids = b.node_ids;
  o.parent_ids = b.parent_ids;
  o.column_ids = b.column_ids;
  o.table_ids = b.table_ids;
  o.sem_types = b.sem_types;
  o.is_padding = b.is_padding;
  o.is_masked = b.is_masked;
  return o;
}

// Segments of a one-sequence batch given in prepared order already.
rt::detail::Segments segments_of(const std::vector<CellSpec>& cells, int32_t cap) {
  return rt::detail::build_segments(ordered_as_given(vaduz_test::make_test_batch({cells}, 1)), cap);
}

TEST(Prepare, OrdersCellsStablyByColumnWithPaddingLast) {
  struct Case {
    const char* name;
    std::vector<CellSpec> cells;
    std::vector<int64_t> source;
  };
  const Case cases[] = {
      {"7,3,7,3", {cell(1, 7), cell(1, 3), cell(2, 7), cell(2, 3)}, {1, 3, 0, 2}},
      {"padding at 0", {pad(), cell(1, 5), cell(1, 1)}, {2, 1, 0}},
      {"padding keeps batch order", {pad(), cell(1, 2), pad(), cell(1, -4)}, {3, 1, 0, 2}},
      {"ties keep batch order", {cell(3, 1), cell(1, 1), cell(2, 1)}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const rt::Batch b = vaduz_test::make_test_batch({c.cells}, 1);
    const rt::detail::Ordered o = rt::detail::reorder(rt::view_of(b));
    const std::vector<int64_t>& source = o.source_positions;
    EXPECT_EQ(source, c.source) << c.name;
    for (size_t p = 0; p < source.size(); ++p) {
      EXPECT_EQ(o.source(p), static_cast<size_t>(source[p])) << c.name;
      EXPECT_EQ(o.node_ids[p], b.node_ids[source[p]]) << c.name;
      EXPECT_EQ(o.is_padding[p], b.is_padding[source[p]]) << c.name;
      EXPECT_EQ(o.column_ids[p], b.column_ids[source[p]]) << c.name;
    }
  }
}

TEST(Prepare, ColumnSegmentsHonourTheKeyCap) {
  // Five cells of one column (one table), and one cell of the same column id
  // in another table, which is a column of its own.
  std::vector<CellSpec> cells;
  for (int i = 0; i < 5; ++i) cells.push_back(cell(i, 4));
  CellSpec other = cell(9, 4);
  other.table = 1;
  cells.push_back(other);
  struct Case {
    int32_t cap;
    std::vector<int32_t> tall_keys;
  };
  const Case cases[] = {
      {2, {0, 1}}, {0, {0, 1, 2, 3, 4}}, {-1, {0, 1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4}}};
  for (const Case& c : cases) {
    const rt::detail::Segments s = segments_of(cells, c.cap);
    const Groups& g = s.groups[0][0];
    ASSERT_EQ(g.size(), 2) << c.cap;
    EXPECT_EQ(queries(g, 0), (std::vector<int32_t>{0, 1, 2, 3, 4})) << c.cap;
    EXPECT_EQ(keys(g, 0), c.tall_keys) << c.cap;
    EXPECT_EQ(queries(g, 1), std::vector<int32_t>{5});
    EXPECT_EQ(keys(g, 1), std::vector<int32_t>{5});
  }
}

TEST(Prepare, FeatureAndNeighbourSegments) {
  // Row 1 names parents 9, 9, -1, 4, 9; row 2 names itself and an absent 77.
  const std::array<int64_t, 5> p1{9, 9, -1, 4, 9}, p2{2, 77, -1, -1, -1};
  const std::vector<CellSpec> cells = {cell(1, 0, p1), cell(1, 1, p1), cell(4, 2), cell(9, 3),
                                       cell(9, 4),     cell(2, 5, p2), pad()};
  const rt::detail::Segments s = segments_of(cells, 512);
  const Groups& feat = s.groups[1][0];
  ASSERT_EQ(feat.size(), 4);
  EXPECT_EQ(queries(feat, 0), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(keys(feat, 0), (std::vector<int32_t>{0, 1, 3, 4, 2}));  // own, 9, 4
  EXPECT_EQ(queries(feat, 3), std::vector<int32_t>{5});
  EXPECT_EQ(keys(feat, 3), std::vector<int32_t>{5});  // itself once; 77 absent

  // Order of "nbr" segments is free: find them by their queries.
  const Groups& nbr = s.groups[2][0];
  std::map<std::vector<int32_t>, std::vector<int32_t>> by_queries;
  for (int j = 0; j < nbr.size(); ++j) by_queries[queries(nbr, j)] = keys(nbr, j);
  const std::map<std::vector<int32_t>, std::vector<int32_t>> want = {
      {{3, 4}, {0, 0, 0, 1, 1, 1}},  // each of row 1's cells names 9 three times
      {{2}, {0, 1}},
      {{5}, {5}},  // row 2 names itself
  };
  EXPECT_EQ(by_queries, want);
}

TEST(Prepare, PaddingOnlySequenceHasNoSegmentsOrWork) {
  const rt::Batch b = vaduz_test::make_test_batch({{pad(), pad()}, {cell(1, 1)}}, 1);
  const rt::detail::Segments s = rt::detail::build_segments(ordered_as_given(b), 512);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(s.groups[a][0].size(), 0);
    for (const rt::detail::Work& w : s.work[a]) EXPECT_EQ(w.sequence, 1);
  }
  EXPECT_EQ(s.groups[0][1].size(), 1);
}

TEST(Prepare, WorkItemsCutSegmentsIntoChunksOf64) {
  // Column 0 holds 130 cells, five of which (rows named by everyone) are
  // keys of their "nbr" segment; row r's cell names row 0 as parent.
  std::vector<CellSpec> cells;
  for (int i = 0; i < 130; ++i) cells.push_back(cell(1000 + i, 0, {7, -1, -1, -1, -1}));
  for (int i = 0; i < 5; ++i) cells.push_back(cell(7, 1 + i));
  const rt::detail::Segments s = segments_of(cells, 512);
  struct Want {
    int32_t first, last;
  };
  // "col": the 130-cell column (130 keys) then five one-cell columns.
  const std::vector<rt::detail::Work>& col = s.work[0];
  ASSERT_EQ(col.size(), 3u + 5u);
  const Want chunks[] = {{0, 64}, {64, 128}, {128, 130}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(col[i].first, chunks[i].first);
    EXPECT_EQ(col[i].last, chunks[i].last);
    // 130 keys round to 130 in bfloat16 (8 significant bits: 130 = 0b10000010).
    EXPECT_EQ(col[i].log_keys, std::log(130.0f));
  }
  for (int i = 3; i < 8; ++i) EXPECT_EQ(col[i].log_keys, 0.0f);  // one key
  // "nbr": row 7's five cells query the 130 cells that name it.
  const std::vector<rt::detail::Work>& nbr = s.work[2];
  ASSERT_EQ(nbr.size(), 1u);
  EXPECT_EQ(nbr[0].last - nbr[0].first, 5);
  EXPECT_EQ(nbr[0].log_keys, std::log(130.0f));
  // "feat" of a child row: its own cell plus row 7's five cells.
  EXPECT_EQ(s.work[1][0].log_keys, std::log(6.0f));
}

TEST(Prepare, KeyCountIsRoundedToBfloat16BeforeTheLogarithm) {
  // 257 members: 257 is not a bfloat16 value and rounds (ties to even) to 256.
  std::vector<CellSpec> cells;
  for (int i = 0; i < 257; ++i) cells.push_back(cell(i, 0));
  const rt::detail::Segments s = segments_of(cells, 0);
  ASSERT_EQ(s.work[0].size(), 5u);
  for (const rt::detail::Work& w : s.work[0]) EXPECT_EQ(w.log_keys, std::log(256.0f));
}

TEST(Prepare, ColumnKeyCapSetting) {
  struct Case {
    const char* text;  // null: unset
    int32_t cap;
  };
  const Case cases[] = {
      {nullptr, 512}, {"2", 2},  {"0", 0},      {"text", 0},
      {"-3", -3},     {" 7", 7}, {"12abc", 12}, {"4294967298", 2},  // truncated to 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::detail::parse_col_key_cap(c.text), c.cap) << (c.text ? c.text : "unset");
  }
}

// The variable is read once per process, so each case runs in a fresh child
// (the threadsafe death-test style re-executes the test program).
TEST(Prepare, ColumnKeyCapIsReadOnceFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;  // null: unset
    int exit_code;
  };
  const Case cases[] = {{"2", 2}, {"0", 0}, {"text", 0}, {nullptr, 512 % 256}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.text == nullptr) {
            unsetenv("RT_COL_KEY_CAP");
          } else {
            setenv("RT_COL_KEY_CAP", c.text, 1);
          }
          const int32_t first = rt::detail::col_key_cap();
          setenv("RT_COL_KEY_CAP", "99", 1);
          std::exit(rt::detail::col_key_cap() == first ? first % 256 : 255);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << (c.text ? c.text : "unset");
  }
}

TEST(Prepare, InputEncoding) {
  const std::unique_ptr<rt::Model> m =
      rt::Model::load(vaduz_test::checkpoint_path(vaduz_tools::WeightKind::kQ4));
  // Slot 0: masked NaN number; 1: unmasked NaN number; 2: the number 0;
  // 3: a type outside 0..3; 4: padding.  All share one column name.
  CellSpec masked_nan = cell(1, 1), nan_value = cell(2, 1), zero = cell(3, 1), odd = cell(4, 1);
  masked_nan.masked = true;
  masked_nan.value = NAN;
  nan_value.value = NAN;
  zero.value = 0.0f;
  odd.sem = 7;
  rt::Batch b = vaduz_test::make_test_batch({{masked_nan, nan_value, zero, odd, pad()}}, 2);
  for (size_t i = 1; i < 5; ++i) {
    std::copy_n(b.column_name_embeddings.begin(), 384, b.column_name_embeddings.begin() + i * 384);
  }
  rt::Output out;
  const rt::detail::Prepared p = rt::detail::prepare(*m, rt::view_of(b), out, true);
  EXPECT_EQ(out.B, 1);
  EXPECT_EQ(out.S, 5);
  EXPECT_EQ(out.predictions.size(), 5u);
  EXPECT_EQ(out.is_masked, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(out.source_positions, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(out.input_encodings, p.hidden);
  EXPECT_EQ(p.is_padding, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  auto row = [&](int s) {
    return std::vector<float>(&p.hidden[s * 512], &p.hidden[s * 512 + 512]);
  };
  const std::vector<float> name_only = row(3);
  std::vector<float> want_masked(512);
  for (int d = 0; d < 512; ++d) want_masked[d] = name_only[d] + m->mask_emb[0][d];
  EXPECT_EQ(row(0), want_masked);
  EXPECT_EQ(row(1), row(2));
  EXPECT_NE(row(2), name_only);
  EXPECT_EQ(row(4), std::vector<float>(512, 0.0f));
}

}  // namespace
