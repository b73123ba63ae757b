// The forward pass against the plain double-precision reference, and the
// invariances the runtime promises: bits independent of thread count,
// instruction set and batch composition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/blocks.h"
#include "rt/forward.h"
#include "rt/math.h"
#include "rt/prepare.h"
#include "rt/stages.h"

namespace {

using vaduz_test::CellSpec;
using vaduz_tools::WeightKind;

enum class Ckpt { kF32, kBF16, kF16, kI8, kQ4, kMixed };

const rt::Model& model(Ckpt c) {
  static auto* cache = new std::map<Ckpt, std::unique_ptr<rt::Model>>();
  auto it = cache->find(c);
  if (it != cache->end()) return *it->second;
  std::string path;
  switch (c) {
    case Ckpt::kF32:
      path = vaduz_test::checkpoint_path(WeightKind::kF32);
      break;
    case Ckpt::kBF16:
      path = vaduz_test::checkpoint_path(WeightKind::kBF16);
      break;
    case Ckpt::kF16:
      path = vaduz_test::checkpoint_path(WeightKind::kF16);
      break;
    case Ckpt::kI8:
      path = vaduz_test::checkpoint_path(WeightKind::kI8);
      break;
    case Ckpt::kQ4:
      path = vaduz_test::checkpoint_path(WeightKind::kQ4);
      break;
    case Ckpt::kMixed:
      path = vaduz_test::mixed_checkpoint_path();
      break;
  }
  return *cache->emplace(c, rt::Model::load(path)).first->second;
}

// Every awkward shape a host may send, in three sequences: padding at slot
// 0, column ids out of order, a column of four cells (taller than a key cap
// of 2), masked cells of all four types, NaN values (masked and not), a row
// naming one parent twice, a row naming itself, parents absent from the
// sequence, semantic types 7 and -1, one column id in two tables; then a
// sequence of padding only; then a small plain one.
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

// The optimised pass with an explicit column key cap, everything captured.
rt::Output run_opt(const rt::Model& m, const rt::Batch& b, int threads, int32_t cap) {
  rt::Output out;
  rt::detail::Prepared p = rt::detail::prepare_with_cap(m, rt::view_of(b), out, true, cap);
  rt::detail::run_blocks_cpu(m, p, out, threads, true, true, true);
  return out;
}

// Largest |got - want| / (1 + |want|) over slot-ordered values.
struct Err {
  double worst = 0;
  void add(double got, double want) {
    const double e = std::fabs(got - want) / (1.0 + std::fabs(want));
    if (!(e <= worst)) worst = e;  // NaN counts as the worst error
  }
};

// Compares the per-slot outputs (prepared order) with the reference (slot
// order).
void expect_close(const rt::Output& o, const vaduz_test::RefResult& r, double tol,
                  const std::string& what) {
  const size_t S = o.S, N = static_cast<size_t>(o.B) * S;
  Err enc, first, pred, text, feat;
  for (size_t i = 0; i < N; ++i) {
    const size_t j = (i / S) * S + static_cast<size_t>(o.source_positions[i]);
    for (size_t d = 0; d < 512; ++d) {
      enc.add(o.input_encodings[i * 512 + d], r.input_encodings[j * 512 + d]);
      first.add(o.first_block_states[i * 512 + d], r.first_block[j * 512 + d]);
    }
    pred.add(o.predictions[i], r.predictions[j]);
    for (size_t d = 0; d < 384; ++d) text.add(o.text_predictions[i * 384 + d], r.text[j * 384 + d]);
  }
  for (size_t i = 0; i < r.target_features.size(); ++i)
    feat.add(o.target_features[i], r.target_features[i]);
  EXPECT_LE(enc.worst, tol) << what << " input encodings";
  EXPECT_LE(first.worst, tol) << what << " first block";
  EXPECT_LE(pred.worst, tol) << what << " predictions";
  EXPECT_LE(text.worst, tol) << what << " text";
  EXPECT_LE(feat.worst, tol) << what << " target features";
}

void expect_same_bits(const rt::Output& a, const rt::Output& b, const std::string& what) {
  EXPECT_EQ(a.source_positions, b.source_positions) << what;
  EXPECT_EQ(0, std::memcmp(a.predictions.data(), b.predictions.data(),
                           a.predictions.size() * sizeof(float)))
      << what;
  EXPECT_EQ(a.text_predictions.size(), b.text_predictions.size()) << what;
  EXPECT_EQ(0, std::memcmp(a.text_predictions.data(), b.text_predictions.data(),
                           a.text_predictions.size() * sizeof(float)))
      << what;
  EXPECT_EQ(0, std::memcmp(a.target_features.data(), b.target_features.data(),
                           a.target_features.size() * sizeof(float)))
      << what;
  EXPECT_EQ(0, std::memcmp(a.first_block_states.data(), b.first_block_states.data(),
                           a.first_block_states.size() * sizeof(float)))
      << what;
}

// Cuts sequence b out of a batch, embeddings and all.
rt::Batch sequence_of(const rt::Batch& whole, int b) {
  rt::Batch alone = whole;
  const size_t S = whole.S, off = b * S;
  alone.B = 1;
  auto cut = [&](auto& v, size_t w) {
    v = std::vector<typename std::decay_t<decltype(v)>::value_type>(v.begin() + off * w,
                                                                    v.begin() + (off + S) * w);
  };
  cut(alone.node_ids, 1), cut(alone.parent_ids, 5), cut(alone.column_ids, 1);
  cut(alone.table_ids, 1), cut(alone.is_padding, 1), cut(alone.sem_types, 1);
  cut(alone.is_masked, 1), cut(alone.number_values, 1), cut(alone.datetime_values, 1);
  cut(alone.boolean_values, 1), cut(alone.text_embeddings, 384);
  cut(alone.column_name_embeddings, 384);
  return alone;
}

void expect_same_sequence(const rt::Output& whole, int b, const rt::Output& alone) {
  const size_t S = whole.S;
  ASSERT_EQ(whole.S, alone.S);
  for (size_t p = 0; p < S; ++p) {
    const size_t i = b * S + p;
    EXPECT_EQ(whole.source_positions[i], alone.source_positions[p]);
    EXPECT_EQ(0, std::memcmp(&whole.predictions[i], &alone.predictions[p], sizeof(float)))
        << "slot " << p;
    EXPECT_EQ(0, std::memcmp(&whole.text_predictions[i * 384], &alone.text_predictions[p * 384],
                             384 * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(&whole.first_block_states[i * 512], &alone.first_block_states[p * 512],
                             512 * sizeof(float)));
  }
  EXPECT_EQ(0, std::memcmp(&whole.target_features[b * 512], alone.target_features.data(),
                           512 * sizeof(float)));
}

// Tolerance: the runtime works in fp32, the reference in double.  Products
// of up to 2048 terms, softmax and normalisations each add a few ulp of
// relative error (~1e-6); twelve residual blocks carry it forward, and the
// differences measured on these checkpoints stay near 3e-5.  2e-3 relative
// (to 1 + |value|) leaves ample room yet catches any wrong term, which shifts
// values by far more.
constexpr double kTol = 2e-3;

struct KindCase {
  Ckpt ckpt;
  const char* name;
};

const KindCase kKinds[] = {
    {Ckpt::kF32, "f32"}, {Ckpt::kBF16, "bf16"}, {Ckpt::kF16, "f16"},
    {Ckpt::kI8, "i8"},   {Ckpt::kQ4, "q4"},     {Ckpt::kMixed, "mixed"},
};

// Every weight kind against the reference on the rich batch with a column
// key cap of 2; then the same bits for 1 and 2 threads, and for each
// sequence run alone (sequences never interact and every product element is
// one fixed chain of operations).
TEST(ForwardVsReference, EveryWeightKindAndThreadCount) {
  const rt::Batch b = vaduz_test::make_test_batch(rich_cells(), 7);
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    const rt::Model& m = model(k.ckpt);
    const vaduz_test::RefResult ref = vaduz_test::reference_forward(m, b, 2);
    const rt::Output one = run_opt(m, b, 1, 2);
    expect_close(one, ref, kTol, k.name);
    expect_same_bits(one, run_opt(m, b, 2, 2), "threads 1 vs 2");
    for (int s : {0, 2}) expect_same_sequence(one, s, run_opt(m, sequence_of(b, s), 2, 2));
  }
}

std::vector<std::vector<CellSpec>> small_cells() { return {rich_cells()[2]}; }

// Every instruction set the CPU offers gives the scalar path's bits (the
// smallest checkpoint keeps the scalar run short; it also covers the
// dequantizing products).
TEST(ForwardQ4, SameBitsOnEveryInstructionSetAndThreadCount) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch b = vaduz_test::make_test_batch(small_cells(), 3);
  const rt::math::Isa before = rt::math::active_isa();
  rt::math::use_isa(rt::math::Isa::scalar);
  const rt::Output scalar = run_opt(m, b, 2, 2);
  for (rt::math::Isa isa : {rt::math::Isa::avx2, rt::math::Isa::avx512}) {
    if (!rt::math::isa_supported(isa)) continue;
    rt::math::use_isa(isa);
    expect_same_bits(scalar, run_opt(m, b, 2, 2), rt::math::isa_name(isa));
  }
  rt::math::use_isa(before);
  for (int threads : {1, 0, 5}) {
    expect_same_bits(scalar, run_opt(m, b, threads, 2), "threads " + std::to_string(threads));
  }
}

// Sequences of 100 cells: three make 300 rows, enough that the F32 passes
// run row chunks of normalisation, products and activation in single pool
// items; eleven make 1 100, enough that quantized weights are dequantized
// whole and take the same chunked passes.
std::vector<std::vector<CellSpec>> chunked_cells(int sequences = 3) {
  std::vector<std::vector<CellSpec>> seqs;
  for (int b = 0; b < sequences; ++b) {
    std::vector<CellSpec> s;
    for (int i = 0; i < 100; ++i) {
      const int row = i / 4, col = i % 4;
      CellSpec c;
      c.node = 50 * b + row;
      if (row > 0) c.parents[0] = 50 * b + row / 2;
      c.column = col + (row % 2) * 4;
      c.table = row % 2;
      c.sem = (col + b) % 4;
      c.masked = i % 13 == 5;
      c.padding = i >= 100 - 2 * b;
      c.value = static_cast<float>((i * 29 + b * 7) % 19) / 6.0f - 1.5f;
      s.push_back(c);
    }
    seqs.push_back(s);
  }
  return seqs;
}

// The chunked passes of a large F32 batch give each sequence the bits it
// gets alone (below the chunking threshold, stage by stage) on every vector
// path and thread count.
TEST(ForwardF32, RowChunkedPassesKeepTheBits) {
  const rt::Model& m = model(Ckpt::kF32);
  const rt::Batch b = vaduz_test::make_test_batch(chunked_cells(), 13);
  const rt::math::Isa before = rt::math::active_isa();
  for (rt::math::Isa isa : {rt::math::Isa::avx2, rt::math::Isa::avx512}) {
    if (!rt::math::isa_supported(isa)) continue;
    SCOPED_TRACE(rt::math::isa_name(isa));
    rt::math::use_isa(isa);
    const rt::Output whole = run_opt(m, b, 2, 2);
    expect_same_bits(whole, run_opt(m, b, 1, 2), "threads 1 vs 2");
    for (int s = 0; s < 3; ++s) expect_same_sequence(whole, s, run_opt(m, sequence_of(b, s), 2, 2));
  }
  rt::math::use_isa(before);
}

// Quantized weights dequantized whole for a large batch give each sequence
// the bits it gets alone, where every product dequantizes tile by tile.
TEST(ForwardQuantized, WholeWeightPassesKeepTheBits) {
  const rt::Batch b = vaduz_test::make_test_batch(chunked_cells(11), 17);
  for (Ckpt kind : {Ckpt::kQ4, Ckpt::kMixed}) {
    const rt::Model& m = model(kind);
    const rt::Output whole = run_opt(m, b, 2, 2);
    expect_same_bits(whole, run_opt(m, b, 1, 2), "threads 1 vs 2");
    for (int s : {0, 5, 10}) expect_same_sequence(whole, s, run_opt(m, sequence_of(b, s), 2, 2));
  }
}

// Stage timing only reads clocks: a timed pass gives the untimed pass's bits,
// every stage a pass runs gets time, and taking the times resets them.
TEST(ForwardQ4, StageTimingLeavesResultsUnchanged) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch b = vaduz_test::make_test_batch(small_cells(), 5);
  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.capture_activations = opts.decode_text = opts.target_features = true;
  int64_t ns[rt::detail::kStages];
  rt::detail::take_stage_times(ns);
  const rt::Output plain = rt::forward(m, b, opts);
  rt::detail::take_stage_times(ns);
  for (int i = 0; i < rt::detail::kStages; ++i) EXPECT_EQ(ns[i], 0) << i;
  rt::detail::stage_timing(true);
  const rt::Output timed = rt::forward(m, b, opts);
  rt::detail::stage_timing(false);
  expect_same_bits(plain, timed, "timed pass");
  rt::detail::take_stage_times(ns);
  for (int i = 0; i < rt::detail::kStages; ++i) {
    const auto s = static_cast<rt::detail::Stage>(i);
    EXPECT_GT(ns[i], 0) << rt::detail::stage_name(s);
    EXPECT_STRNE(rt::detail::stage_name(s), "?");
  }
  rt::detail::take_stage_times(ns);
  for (int i = 0; i < rt::detail::kStages; ++i) EXPECT_EQ(ns[i], 0) << i;
}

// With no cap (RT_COL_KEY_CAP 0 or text) every member of the tall column is
// a key; the default cap of 512 behaves the same on short columns, and the
// public driver must agree with the prepared-and-run pieces bit for bit.
TEST(ForwardQ4, UncappedAndDefaultCapMatchTheReference) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch b = vaduz_test::make_test_batch(rich_cells(), 11);
  const vaduz_test::RefResult ref = vaduz_test::reference_forward(m, b, 0);
  const rt::Output uncapped = run_opt(m, b, 2, 0);
  expect_close(uncapped, ref, kTol, "cap 0");
  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.capture_activations = opts.decode_text = opts.target_features = true;
  expect_same_bits(uncapped, rt::forward(m, b, opts), "forward with the default cap");
}

TEST(ForwardQ4, MalformedBatchesAreRejected) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch good = vaduz_test::make_test_batch(small_cells(), 3);
  struct Case {
    const char* name;
    std::function<void(rt::Batch&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"empty", [](rt::Batch& b) { b = rt::Batch(); }, "B and S must be positive"},
      {"short parents", [](rt::Batch& b) { b.parent_ids.pop_back(); },
       "batch arrays do not match B and S"},
      {"short text", [](rt::Batch& b) { b.text_embeddings.resize(10); },
       "batch arrays do not match B and S"},
      {"S too large", [](rt::Batch& b) { b.S = 4; }, "batch arrays do not match B and S"},
      {"too many slots", [](rt::Batch& b) { b.B = b.S = 1 << 16; }, "batch is too large"},
  };
  for (const Case& c : cases) {
    rt::Batch b = good;
    c.spoil(b);
    try {
      rt::forward(m, b, 1, false);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(ForwardQ4, AllPaddingPredictsTheDecoderBias) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch b = vaduz_test::make_test_batch({std::vector<CellSpec>(5, {.padding = true})}, 1);
  const rt::Output o = rt::forward(m, b, 1, false);
  for (float p : o.predictions) EXPECT_EQ(p, m.dec_number.bias[0]);
}

TEST(ForwardQ4, OptionalOutputsFollowTheOptions) {
  const rt::Model& m = model(Ckpt::kQ4);
  const rt::Batch b = vaduz_test::make_test_batch(small_cells(), 3);
  const rt::Output plain = rt::forward(m, b, 2, false);
  EXPECT_EQ(plain.B, 1);
  EXPECT_EQ(plain.S, 3);
  EXPECT_EQ(plain.predictions.size(), 3u);
  EXPECT_EQ(plain.is_masked.size(), 3u);
  EXPECT_EQ(plain.source_positions.size(), 3u);
  EXPECT_TRUE(plain.text_predictions.empty());
  EXPECT_TRUE(plain.input_encodings.empty());
  EXPECT_TRUE(plain.first_block_states.empty());
  EXPECT_TRUE(plain.target_features.empty());

  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.target_features = true;
  opts.decode_text = true;
  const rt::Output full = rt::forward(m, b, opts);
  EXPECT_EQ(0, std::memcmp(plain.predictions.data(), full.predictions.data(), 3 * sizeof(float)));
  ASSERT_EQ(full.text_predictions.size(), 3u * 384);
  ASSERT_EQ(full.target_features.size(), 512u);
  for (size_t i = 0; i < 3; ++i) {
    if (full.is_masked[i]) continue;
    for (size_t d = 0; d < 384; ++d) EXPECT_EQ(full.text_predictions[i * 384 + d], 0.0f);
  }
}

}  // namespace
