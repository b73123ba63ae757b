// Forward results pinned to the bits of an earlier, trusted build.
//
// The other forward tests compare the paths with each other and with a
// double-precision reference; this one catches a change that moves every
// path the same way (a reordered sum in shared code, a new blocking that
// splits a chain).  Each value is a hash of every output of a pass:
// predictions, decoded text, target features, the input encodings and the
// first block's states, and the prepared order.  Run with
// VADUZ_PRINT_GOLDEN=1 to print the current hashes.
//
// The hashes hold for builds with this compiler family and a C library
// whose logf is correctly rounded (the key-count logarithm is its only libm
// call in a pass); a new toolchain may need them regenerated from a build
// known to be right.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/forward.h"
#include "rt/math.h"

namespace {

using vaduz_test::CellSpec;
using vaduz_tools::WeightKind;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  template <class T>
  void add(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ull;
    const uint64_t n = v.size();
    for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xFF)) * 1099511628211ull;
  }
};

uint64_t hash_of(const rt::Output& o) {
  Fnv f;
  f.add(o.predictions);
  f.add(o.text_predictions);
  f.add(o.target_features);
  f.add(o.input_encodings);
  f.add(o.first_block_states);
  f.add(o.source_positions);
  f.add(o.is_masked);
  return f.h;
}

// Padding first, columns out of order, a parent named twice, NaN values,
// unknown semantic types, an all-padding sequence.
std::vector<std::vector<CellSpec>> rich_cells() {
  const std::array<int64_t, 5> p10{20, 20, -1, 99, -1}, p11{11, 20, -1, -1, -1};
  const std::array<int64_t, 5> p12{10, -1, -1, -1, -1}, p13{10, 11, 10, -1, -1};
  const std::array<int64_t, 5> none{-1, -1, -1, -1, -1};
  std::vector<CellSpec> s0 = {
      {.padding = true},
      {10, p10, 5, 1, 0, false, false, 1.5f},
      {10, p10, 3, 1, 1, true, false, 0.0f},
      {11, p11, 5, 1, 0, false, false, NAN},
      {11, p11, 3, 1, 2, false, false, 2.0f},
      {20, none, 8, 2, 3, true, false, 1.0f},
      {20, none, 9, 2, 2, true, false, 3.0f},
      {12, p12, 5, 1, 0, true, false, NAN},
      {12, p12, 4, 1, 7, false, false, 0.5f},
      {13, p13, 5, 1, 3, false, false, 1.0f},
      {20, none, 5, 2, 0, false, false, -2.0f},
      {13, p13, 3, 1, -1, false, false, 0.0f},
  };
  std::vector<CellSpec> s1(4, CellSpec{.padding = true});
  std::vector<CellSpec> s2 = {
      {1, none, 2, 0, 0, false, false, 0.25f},
      {1, none, 1, 0, 1, false, false, 0.0f},
      {2, {1, -1, -1, -1, -1}, 1, 0, 0, true, false, 4.0f},
  };
  return {s0, s1, s2};
}

// Three cells: the few-row products of the quantized kinds.
std::vector<std::vector<CellSpec>> tiny_cells() {
  const std::array<int64_t, 5> none{-1, -1, -1, -1, -1};
  return {{{1, none, 2, 0, 0, false, false, 0.5f},
           {1, none, 3, 0, 1, true, false, 0.0f},
           {2, {1, -1, -1, -1, -1}, 2, 0, 2, false, false, -1.0f}}};
}

// Three sequences of 110 cells (330 rows: the large-batch tiles and the
// pooled normalisations), columns taller than one 64-query work item.
std::vector<std::vector<CellSpec>> wide_cells() {
  std::vector<std::vector<CellSpec>> seqs;
  for (int b = 0; b < 3; ++b) {
    std::vector<CellSpec> s;
    for (int i = 0; i < 110; ++i) {
      const int row = i / 5, col = i % 5;
      CellSpec c;
      c.node = 100 * b + row;
      if (row > 0) c.parents[0] = 100 * b + row / 2;
      if (row % 3 == 0 && row > 1) c.parents[1] = 100 * b + row - 1;
      c.column = col + (row % 2) * 5;
      c.table = row % 2;
      c.sem = (col + b) % 4;
      c.masked = i % 17 == 3;
      c.padding = i >= 110 - b * 3;
      c.value = static_cast<float>((i * 37 + b * 11) % 23) / 7.0f - 1.5f;
      s.push_back(c);
    }
    seqs.push_back(s);
  }
  return seqs;
}

enum class Shape { kRich, kTiny, kWide };

const rt::Batch& batch_of(Shape s) {
  static auto* cache = new std::map<Shape, rt::Batch>();
  auto it = cache->find(s);
  if (it != cache->end()) return it->second;
  const auto cells = s == Shape::kRich   ? rich_cells()
                     : s == Shape::kTiny ? tiny_cells()
                                         : wide_cells();
  return cache->emplace(s, vaduz_test::make_test_batch(cells, 11)).first->second;
}

const rt::Model& model_of(const std::string& kind) {
  static auto* cache = new std::map<std::string, std::unique_ptr<rt::Model>>();
  auto it = cache->find(kind);
  if (it != cache->end()) return *it->second;
  // "<kind>-int8": the kind's checkpoint in int8 precision.
  const size_t dash = kind.find("-int8");
  const std::string base = dash == std::string::npos ? kind : kind.substr(0, dash);
  WeightKind k;
  std::string path;
  if (base == "mixed") {
    path = vaduz_test::mixed_checkpoint_path();
  } else {
    EXPECT_TRUE(vaduz_tools::parse_kind(base, &k));
    path = vaduz_test::checkpoint_path(k);
  }
  std::unique_ptr<rt::Model> m = rt::Model::load(path);
  if (dash != std::string::npos) m->set_precision("int8");
  return *cache->emplace(kind, std::move(m)).first->second;
}

uint64_t run(const std::string& kind, Shape s) {
  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.capture_activations = true;
  opts.decode_text = true;
  opts.target_features = true;
  return hash_of(rt::forward(model_of(kind), batch_of(s), opts));
}

struct Golden {
  const char* kind;
  Shape shape;
  uint64_t hash;
};

const Golden kGolden[] = {
#include "rt_golden_hashes.inc"
};

TEST(ForwardGolden, EveryPathGivesThePinnedBits) {
  const bool print = std::getenv("VADUZ_PRINT_GOLDEN") != nullptr;
  const rt::math::Isa before = rt::math::active_isa();
  for (const Golden& g : kGolden) {
    for (rt::math::Isa isa : {rt::math::Isa::scalar, rt::math::Isa::avx2, rt::math::Isa::avx512}) {
      if (!rt::math::isa_supported(isa)) continue;
      // The wide batch only on the widest path: the scalar one is slow, and
      // the other tests hold every path to the same bits.
      if (g.shape == Shape::kWide && isa != before) continue;
      rt::math::use_isa(isa);
      const uint64_t h = run(g.kind, g.shape);
      if (print && isa == before)
        std::printf("    {\"%s\", Shape::k%s, 0x%016llxull},\n", g.kind,
                    g.shape == Shape::kRich   ? "Rich"
                    : g.shape == Shape::kTiny ? "Tiny"
                                              : "Wide",
                    static_cast<unsigned long long>(h));
      EXPECT_EQ(h, g.hash) << g.kind << " on " << rt::math::isa_name(isa);
    }
  }
  rt::math::use_isa(before);
}

}  // namespace
