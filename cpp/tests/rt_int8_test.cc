// Integer products ("int8" precision): every path against a double
// reference and against each other bit for bit, whatever the rows, threads
// and batch; the model switch and its refusals; whole passes close to
// exact mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/forward.h"
#include "rt/int8.h"
#include "rt/math.h"
#include "rt/pool.h"
#include "vaduz_u.h"

namespace {

using rt::math::Int8Path;
using vaduz_tools::WeightKind;

// A quantized weight with its own bytes.
struct OwnedWeight {
  // The storage behind w.raw and w.scale. Moving the struct keeps the vectors' heap buffers, so
  // those pointers stay valid, while a copy's w would still point into the source's buffers.
  std::vector<uint8_t> raw, scale;
  rt::Weight w;
};

// Rebiases the exponent from 127 to 15 (a difference of 112) and cuts the mantissa to 10 bits
// without rounding. 1/256 is 2^-8: exponent field 119 becomes 7, giving 0x1C00. Nonzero inputs
// must lie in the normal half range, from 2^-14 up to below 65536.
uint16_t half_bits(float f) {
  // Values used here are exact halves: small integers over powers of two.
  const uint32_t b = [&] {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  }();
  const uint32_t sign = (b >> 16) & 0x8000, exp = (b >> 23) & 0xFF, mant = b & 0x7FFFFF;
  // Zero has no exponent to rebias and keeps only its sign. make_weight reaches this with -0.0f
  // when it draws a zero offset, which becomes 0x8000.
  if (exp == 0) return static_cast<uint16_t>(sign);
  return static_cast<uint16_t>(sign | ((exp - 112) << 10) | (mant >> 13));
}

// Builds a reproducible random weight from the seed. I8 takes one byte per value and one float
// scale per row; Q4 packs two values per byte and takes a 4-byte pair of halves, scale then
// offset, for each 32 columns. Q4 therefore needs cols to be a multiple of 32.
OwnedWeight make_weight(rt::DType kind, int rows, int cols, uint32_t seed) {
  std::mt19937 rng(seed);
  OwnedWeight o;
  o.w.dtype = kind;
  o.w.rows = rows;
  o.w.cols = cols;
  if (kind == rt::DType::I8) {
    o.raw.resize(static_cast<size_t>(rows) * cols);
    for (auto& b : o.raw) b = static_cast<uint8_t>(rng() % 256);  // -128 included
    o.scale.resize(4 * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const float s = static_cast<float>(1 + rng() % 64) / 4096.0f;
      std::memcpy(&o.scale[4 * r], &s, 4);
    }
  } else {
    // For a 17x64 weight this is 544 bytes of nibbles, and the scales below take 17 rows * 2
    // groups * 4 bytes = 136.
    o.raw.resize(static_cast<size_t>(rows) * cols / 2);
    for (auto& b : o.raw) b = static_cast<uint8_t>(rng() % 256);
    o.scale.resize(static_cast<size_t>(rows) * (cols / 32) * 4);
    for (size_t g = 0; g < o.scale.size() / 4; ++g) {
      // Scales run from 1/256 to 1/8 and offsets from -63/64 to zero. Their numerators need at
      // most six significant bits, so half_bits loses nothing.
      const uint16_t s = half_bits(static_cast<float>(1 + rng() % 32) / 256.0f);
      const uint16_t m = half_bits(-static_cast<float>(rng() % 64) / 64.0f);
      std::memcpy(&o.scale[4 * g], &s, 2);
      std::memcpy(&o.scale[4 * g + 2], &m, 2);
    }
  }
  // The pointers are taken only once both vectors have their final size, since a later resize
  // could move the bytes.
  o.w.raw = o.raw.data();
  o.w.scale = o.scale.data();
  // Packing comes last because it reads the kind, shape and pointers set above.
  o.w.int8 = rt::math::pack_int8(o.w);
  return o;
}

std::vector<float> make_input(int M, int K, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(M) * K);
  for (auto& v : x) v = d(rng);
  return x;
}

// Outputs start at -7 so that an element the product leaves unwritten stands out against the
// double reference.
std::vector<float> run(Int8Path path, const std::vector<float>& x, const OwnedWeight& o, int M,
                       rt::Pool& pool, int threads) {
  std::vector<float> y(static_cast<size_t>(M) * o.w.rows, -7.0f);
  rt::math::detail::matmul_int8_on(pool, path, x.data(), o.w, y.data(), M, threads);
  return y;
}

// Compares bits, not values: zeros of opposite sign differ, and NaNs with equal bits match. The
// size check comes first so that memcmp stays inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The product of the quantized inputs with the dequantized weights, in
// double: what the integer product computes up to its final roundings.
void expect_near_reference(const std::vector<float>& x, const OwnedWeight& o, int M,
                           const std::vector<float>& y) {
  const int K = o.w.cols, N = o.w.rows;
  // The packed weight decides the padded column count. Quantized rows therefore lie kp apart,
  // while the dequantized weight rows below lie K apart.
  const int kp = o.w.int8->kp;
  std::vector<int8_t> q(static_cast<size_t>(M) * kp);
  std::vector<float> a(M);
  // The product under test quantizes its inputs as well, so the reference starts from the same
  // quantized rows; otherwise the input rounding would count as an error of the product.
  rt::math::detail::quantize_rows(x.data(), K, M, K, kp, q.data(), a.data(), nullptr);
  std::vector<float> w(static_cast<size_t>(N) * K);
  rt::math::dequantize_rows(rt::math::Isa::scalar, o.w, 0, N, w.data());
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      double sum = 0, mag = 0;
      for (int k = 0; k < K; ++k) {
        // a[i] * q stands for the input value after quantization, and w already includes the
        // weight's scale and, for Q4, its offset.
        const double t = static_cast<double>(a[i]) * q[static_cast<size_t>(i) * kp + k] *
                         w[static_cast<size_t>(j) * K + k];
        sum += t;
        mag += std::fabs(t);
      }
      // The tolerance follows the sum of absolute terms, because terms of opposite sign can cancel
      // to a sum far smaller than the rounding error. The 1e-30 keeps it above zero when every
      // term is zero.
      ASSERT_NEAR(y[static_cast<size_t>(i) * N + j], sum, 1e-5 * mag + 1e-30)
          << "row " << i << " output " << j;
    }
  }
}

TEST(Int8Products, EveryPathMatchesTheReferenceAndTheScalarBits) {
  struct Case {
    rt::DType kind;
    int rows, cols, M;
  };
  // Q4 widths are all multiples of 32, as its scale groups require. The I8 widths include 4, 10,
  // 12 and 36, which are not.
  const Case kCases[] = {
      {rt::DType::Q4, 1, 32, 1},     {rt::DType::Q4, 17, 64, 3},   {rt::DType::Q4, 64, 512, 9},
      {rt::DType::Q4, 100, 96, 17},  {rt::DType::Q4, 33, 2048, 2}, {rt::DType::Q4, 16, 32, 300},
      {rt::DType::I8, 1, 4, 1},      {rt::DType::I8, 7, 12, 5},    {rt::DType::I8, 16, 36, 8},
      {rt::DType::I8, 65, 512, 13},  {rt::DType::I8, 40, 2048, 3}, {rt::DType::I8, 3, 10, 300},
      // Two panels whose second is partly outside the weight, row counts
      // that leave every remainder of the wider micro-kernels.
      {rt::DType::Q4, 20, 64, 23},   {rt::DType::I8, 20, 64, 23},  {rt::DType::I8, 50, 48, 19},
  };
  // Two workers and the calling thread make up the three threads asked for below.
  rt::Pool pool(2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.kind == rt::DType::Q4 ? "Q4 " : "I8 ") << c.rows << "x"
                                    << c.cols << " M=" << c.M);
    const OwnedWeight o = make_weight(c.kind, c.rows, c.cols, 11u * c.rows + c.cols);
    const std::vector<float> x = make_input(c.M, c.cols, 5u + c.M);
    // The scalar path on one thread is the yardstick. Only it is checked against the double
    // reference; the other paths inherit that check by matching its bits.
    const std::vector<float> ref = run(Int8Path::scalar, x, o, c.M, pool, 1);
    expect_near_reference(x, o, c.M, ref);
    // Starts at 1 to pass over the scalar path, which relies on scalar being value 0 and the other
    // paths following without gaps.
    for (int p = 1; p < rt::math::kInt8Paths; ++p) {
      const Int8Path path = static_cast<Int8Path>(p);
      if (!rt::math::int8_path_supported(path)) continue;
      SCOPED_TRACE(rt::math::int8_path_name(path));
      for (int threads : {1, 3}) EXPECT_TRUE(same_bits(run(path, x, o, c.M, pool, threads), ref));
    }
  }
}

// Paths the CPU lacks are reported as skipped, one test each.
class Int8PathTest : public testing::TestWithParam<Int8Path> {};

TEST_P(Int8PathTest, RowsGiveTheSameBitsAloneAsInAnyBatch) {
  if (!rt::math::int8_path_supported(GetParam())) GTEST_SKIP() << "CPU lacks this path";
  rt::Pool pool(3);
  for (rt::DType kind : {rt::DType::Q4, rt::DType::I8}) {
    const OwnedWeight o = make_weight(kind, 70, 512, 3);
    const int M = 37;
    std::vector<float> x = make_input(M, 512, 9);
    // Rows with a huge value, all zeros, a NaN and an infinity.
    x[5 * 512 + 7] = 1e30f;
    // A row of zeros has no largest magnitude to scale by, yet must still give zeros, also for Q4
    // weights with nonzero offsets.
    std::fill(x.begin() + 6 * 512, x.begin() + 7 * 512, 0.0f);
    // An int8 value cannot hold a NaN, so this one bad input must turn all 70 outputs of its row
    // into NaN without touching the rows around it.
    x[8 * 512 + 100] = NAN;
    x[9 * 512 + 3] = INFINITY;
    const std::vector<float> all = run(GetParam(), x, o, M, pool, 0);
    for (int i = 0; i < M; ++i) {
      const std::vector<float> xi(x.begin() + i * 512, x.begin() + (i + 1) * 512);
      const std::vector<float> yi = run(GetParam(), xi, o, 1, pool, 1);
      // The comparison is on bits, so the special rows must match too, down to the bits of their
      // NaNs.
      EXPECT_EQ(0, std::memcmp(yi.data(), all.data() + i * 70, 70 * sizeof(float))) << "row " << i;
    }
    for (int j = 0; j < 70; ++j) {
      EXPECT_EQ(all[6 * 70 + j], 0.0f);
      EXPECT_TRUE(std::isnan(all[8 * 70 + j]));
      EXPECT_TRUE(std::isnan(all[9 * 70 + j]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Int8PathTest,
                         testing::Values(Int8Path::scalar, Int8Path::avx2, Int8Path::avxvnni,
                                         Int8Path::avx512vnni),
                         [](const testing::TestParamInfo<Int8Path>& i) {
                           // The name becomes part of the test's name, where googletest accepts
                           // only letters, digits and underscores.
                           return std::string(rt::math::int8_path_name(i.param));
                         });

// The row's scale is its largest magnitude over 127, here 2/127, so each value is multiplied by
// 63.5 and rounded. 1.0 gives 63.5, a tie that goes to the even 64, and -0.25 gives -15.875, so
// -16.
TEST(Int8Products, QuantizedRowsSpanTheRange) {
  const float x[8] = {0.5f, -2.0f, 1.0f, 0.0f, 2.0f, -0.25f, 1.5f, -1.0f};
  int8_t q[8];
  float a, gs;
  rt::math::detail::quantize_rows(x, 8, 1, 8, 8, q, &a, nullptr);
  EXPECT_EQ(a, 2.0f / 127.0f);
  const int8_t want[8] = {32, -127, 64, 0, 127, -16, 95, -64};  // 31.75 -> 32, 95.25 -> 95
  for (int k = 0; k < 8; ++k) EXPECT_EQ(q[k], want[k]) << k;
  // Padding columns are zero; group sums add the group's values.
  std::vector<float> row(32, 1.0f);
  // Filled with 9 so that the zeros expected in the padding columns must have been written.
  std::vector<int8_t> qp(64, 9);
  // The row holds 32 ones but only 20 count as columns: the last 12 must become zero padding and
  // stay out of the group sum, which is 20 * 127 = 2540 in quantized units.
  rt::math::detail::quantize_rows(row.data(), 32, 1, 20, 32, qp.data(), &a, &gs);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(qp[k], k < 20 ? 127 : 0) << k;
  EXPECT_EQ(gs, 20.0f * 127);
}

// Every path's quantizer against the scalar one, byte for byte: ties to
// even, widths that leave every tail, values at the edges of the range.
TEST(Int8Products, EveryQuantizerGivesTheScalarBytes) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float fmax = std::numeric_limits<float>::max();
  // In the ties row the largest magnitude is 127, so the scale is exactly 1 and the halves stay
  // exact: 0.5 goes to 0, while 1.5 and 2.5 both go to 2.
  std::vector<std::vector<float>> rows = {
      {0.5f, -2.0f, 1.0f, 0.0f, 2.0f, -0.25f, 1.5f, -1.0f},
      {127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 126.5f, -126.5f, 3.5f},  // ties
      {-0.0f, 0.0f, -0.0f},
      {tiny, -tiny, 3 * tiny},
      {fmax, -fmax, 1.0f},
      {1.0f, NAN, 2.0f},
      {1.0f, -INFINITY},
  };
  std::mt19937 rng(4);
  std::normal_distribution<float> d(0.0f, 3.0f);
  // Widths just below, at and above 8 and 16, and on both sides of 32, leave tails of different
  // lengths.
  for (int cols : {1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 512}) {
    std::vector<float> r(static_cast<size_t>(cols));
    for (float& v : r) v = d(rng);
    rows.push_back(r);
  }
  for (Int8Path path : {Int8Path::avx2, Int8Path::avxvnni, Int8Path::avx512vnni}) {
    if (!rt::math::int8_path_supported(path)) continue;
    SCOPED_TRACE(rt::math::int8_path_name(path));
    const auto quantize = rt::math::detail::quantizer_of(path);
    for (const std::vector<float>& x : rows) {
      // Rounds the width up to whole groups of 32: 7 becomes 32, and 33 becomes 64.
      const int cols = static_cast<int>(x.size()), kp = (cols + 31) / 32 * 32;
      SCOPED_TRACE(cols);
      // The two buffers start with different fills, as do the group sums below, so an element that
      // either quantizer leaves unwritten shows up as a mismatch.
      std::vector<int8_t> q0(kp, 5), q1(kp, 6);
      float a0, a1;
      std::vector<float> g0(kp / 32, -1.0f), g1(kp / 32, -2.0f);
      rt::math::detail::quantize_rows(x.data(), x.size(), 1, cols, kp, q0.data(), &a0, g0.data());
      quantize(x.data(), x.size(), 1, cols, kp, q1.data(), &a1, g1.data());
      EXPECT_EQ(q0, q1);
      // Bits again, because an equality check would reject two equal NaNs and accept zeros of
      // opposite sign.
      EXPECT_EQ(0, std::memcmp(&a0, &a1, sizeof a0)) << a0 << " vs " << a1;
      // This compares by value, so it also requires that no group sum is NaN, even for the rows
      // holding a NaN or an infinity.
      EXPECT_EQ(g0, g1);
    }
  }
}

// ---- The model switch and whole passes --------------------------------------

rt::Model& model(WeightKind k) {
  // Each checkpoint is loaded once and shared by the tests below, so a test that switches the
  // precision has to switch it back to exact. The map is never freed, and the references handed
  // out stay valid.
  static auto* cache = new std::map<WeightKind, std::unique_ptr<rt::Model>>();
  auto it = cache->find(k);
  if (it != cache->end()) return *it->second;
  return *cache->emplace(k, rt::Model::load(vaduz_test::checkpoint_path(k))).first->second;
}

// Returns an empty string on success and the error message otherwise. The buffer is filled with
// 'x' so that the message's terminating zero must come from the call. The model is a void pointer
// so that null can be passed too.
std::string set_precision(void* m, const char* mode) {
  char err[200];
  std::memset(err, 'x', sizeof err);
  const int rc = rt_model_set_precision(m, mode, err, sizeof err);
  return rc == 0 ? "" : std::string(err);
}

TEST(Int8Precision, RefusedWhereItDoesNotApply) {
  struct Case {
    WeightKind kind;
    const char* mode;
    const char* message;
  };
  const Case kCases[] = {
      {WeightKind::kF32, "int8", "int8 precision needs I8 or Q4 weights; this model's are F32"},
      {WeightKind::kBF16, "int8", "int8 precision needs I8 or Q4 weights; this model's are BF16"},
      {WeightKind::kF16, "int8", "int8 precision needs I8 or Q4 weights; this model's are F16"},
      {WeightKind::kQ4, "fp8", "unknown precision \"fp8\" (expected exact or int8)"},
      {WeightKind::kI8, "", "unknown precision \"\" (expected exact or int8)"},
      {WeightKind::kQ4, "INT8", "unknown precision \"INT8\" (expected exact or int8)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(vaduz_tools::kind_name(c.kind));
    rt::Model& m = model(c.kind);
    EXPECT_EQ(set_precision(&m, c.mode), c.message);
    // A refused switch must leave the model as it was, with no packed int8 weight. This relies on
    // the shared model being in exact mode beforehand.
    EXPECT_EQ(m.blocks[0].w1.int8, nullptr);
    EXPECT_EQ(set_precision(&m, "exact"), "");
  }
  EXPECT_EQ(set_precision(nullptr, "int8"), "model and precision are required");
  EXPECT_EQ(set_precision(&model(WeightKind::kQ4), nullptr), "model and precision are required");
  // Without an error buffer the call must still report failure through its return code.
  EXPECT_EQ(rt_model_set_precision(nullptr, "int8", nullptr, 0), 1);
}

// Builds rows of three cells, where every row after the first names the first row's node, 10 + b,
// as its parent. Odd-numbered sequences are one cell shorter, so (5, 7) gives lengths 7, 6, 7, 6,
// 7; with an odd count the last sequence has full length.
std::vector<std::vector<vaduz_test::CellSpec>> sequences(int count, int cells) {
  std::vector<std::vector<vaduz_test::CellSpec>> seqs;
  for (int b = 0; b < count; ++b) {
    std::vector<vaduz_test::CellSpec> s;
    for (int i = 0; i < cells - b % 2; ++i) {
      vaduz_test::CellSpec c;
      c.node = 10 + i / 3 + b;
      if (i >= 3) c.parents = {10 + b, -1, -1, -1, -1};
      c.column = i % 3;
      c.table = (i / 3) % 2;
      c.sem = (i + b) % 4;
      c.masked = (i + b) % 3 == 1;
      c.value = static_cast<float>(i * 3 - b) / 5.0f;
      s.push_back(c);
    }
    seqs.push_back(s);
  }
  return seqs;
}

// The batch of the last sequence of `b` alone.
rt::Batch last_sequence(const rt::Batch& b) {
  const size_t S = static_cast<size_t>(b.S), from = static_cast<size_t>(b.B - 1) * S;
  // Cuts the last sequence out of a flat array holding `per` entries per cell. With B = 5 and S =
  // 7 it starts at cell 28, so the parent ids, five per cell, are entries 140 to 174.
  auto tail = [&](const auto& v, size_t per) {
    return std::decay_t<decltype(v)>(v.begin() + from * per, v.begin() + (from + S) * per);
  };
  rt::Batch one;
  one.B = 1;
  one.S = b.S;
  one.node_ids = tail(b.node_ids, 1);
  one.parent_ids = tail(b.parent_ids, 5);
  one.column_ids = tail(b.column_ids, 1);
  one.table_ids = tail(b.table_ids, 1);
  one.is_padding = tail(b.is_padding, 1);
  one.sem_types = tail(b.sem_types, 1);
  one.is_masked = tail(b.is_masked, 1);
  one.number_values = tail(b.number_values, 1);
  one.datetime_values = tail(b.datetime_values, 1);
  one.boolean_values = tail(b.boolean_values, 1);
  one.text_embeddings = tail(b.text_embeddings, 384);
  one.column_name_embeddings = tail(b.column_name_embeddings, 384);
  return one;
}

// Int8 passes: bit-identical for any thread count, kernel level and batch
// composition; within 5% of the exact outputs' spread; switching back gives
// the exact bits again.
TEST(Int8Precision, PassesAreDeterministicAndCloseToExact) {
  const rt::Batch batch = vaduz_test::make_test_batch(sequences(5, 7), 4);
  const rt::Batch last = last_sequence(batch);
  for (WeightKind kind : {WeightKind::kQ4, WeightKind::kI8}) {
    SCOPED_TRACE(vaduz_tools::kind_name(kind));
    rt::Model& m = model(kind);
    // The model is shared, so the mode is set explicitly before the exact baseline is taken.
    ASSERT_EQ(set_precision(&m, "exact"), "");
    const std::vector<float> exact = rt::forward(m, batch, 2, false).predictions;

    ASSERT_EQ(set_precision(&m, "int8"), "");
    ASSERT_EQ(set_precision(&m, "int8"), "");  // again: no change
    const std::vector<float> int8 = rt::forward(m, batch, 1, false).predictions;
    EXPECT_TRUE(same_bits(rt::forward(m, batch, 2, false).predictions, int8));
    EXPECT_TRUE(same_bits(rt::forward(m, batch, 0, false).predictions, int8));
    const rt::math::Isa saved = rt::math::active_isa();
    for (rt::math::Isa isa : {rt::math::Isa::scalar, rt::math::Isa::avx2, rt::math::Isa::avx512}) {
      if (!rt::math::isa_supported(isa)) continue;
      rt::math::use_isa(isa);
      EXPECT_TRUE(same_bits(rt::forward(m, batch, 2, false).predictions, int8))
          << rt::math::isa_name(isa) << " (" << rt::math::int8_path_name(rt::math::active_int8_path())
          << ")";
    }
    // The loop above uses EXPECT rather than ASSERT, so a mismatch does not skip this restore. The
    // exact passes compared at the end then run at the same kernel level.
    rt::math::use_isa(saved);
    // The last sequence alone: the same bits as inside the batch.
    const std::vector<float> alone = rt::forward(m, last, 2, false).predictions;
    // There is one prediction per cell, so the last sequence's begin at (B - 1) * S.
    EXPECT_EQ(0, std::memcmp(alone.data(), int8.data() + (batch.B - 1) * batch.S,
                             alone.size() * sizeof(float)));

    float lo = INFINITY, hi = -INFINITY, diff = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
      lo = std::min(lo, exact[i]);
      hi = std::max(hi, exact[i]);
      diff = std::max(diff, std::fabs(int8[i] - exact[i]));
    }
    RecordProperty(std::string("max_diff_over_spread_") + vaduz_tools::kind_name(kind),
                   std::to_string(diff / (hi - lo)));
    // The limit scales with the range of the exact predictions: a spread of 2.0 allows a
    // difference of 0.1.
    EXPECT_LE(diff, 0.05f * (hi - lo)) << "spread " << hi - lo;
    // A difference of zero would mean that the switch had no effect and the exact products ran
    // again.
    EXPECT_GT(diff, 0.0f) << "int8 products should not be exact";

    ASSERT_EQ(set_precision(&m, "exact"), "");
    EXPECT_TRUE(same_bits(rt::forward(m, batch, 2, false).predictions, exact));
  }
}

// Large batches split the int8 products by rows, with the normalisations
// and activations inside the same pool items: the bits still follow neither
// the threads nor the kernel level, and a sequence alone (a batch too small
// for that split) gives the bits it gets inside the large batch.
TEST(Int8Precision, LargeBatchesGiveTheBitsOfAnySplit) {
  const rt::Batch batch = vaduz_test::make_test_batch(sequences(3, 100), 8);
  // Makes sure the batch is large enough for the split by rows; a smaller one would pass without
  // testing it.
  ASSERT_GE(batch.B * batch.S, 256);
  const rt::Batch last = last_sequence(batch);
  for (WeightKind kind : {WeightKind::kQ4, WeightKind::kI8}) {
    SCOPED_TRACE(vaduz_tools::kind_name(kind));
    rt::Model& m = model(kind);
    ASSERT_EQ(set_precision(&m, "int8"), "");
    const std::vector<float> two = rt::forward(m, batch, 2, false).predictions;
    for (int threads : {1, 3})
      EXPECT_TRUE(same_bits(rt::forward(m, batch, threads, false).predictions, two)) << threads;
    const rt::math::Isa saved = rt::math::active_isa();
    // Not the scalar level: a pass this large takes it many seconds, and
    // the product tests hold it to the same bits.
    for (rt::math::Isa isa : {rt::math::Isa::avx2, rt::math::Isa::avx512}) {
      // The saved level is passed over because the baseline already ran on it.
      if (!rt::math::isa_supported(isa) || isa == saved) continue;
      rt::math::use_isa(isa);
      EXPECT_TRUE(same_bits(rt::forward(m, batch, 2, false).predictions, two))
          << rt::math::isa_name(isa);
    }
    rt::math::use_isa(saved);
    const std::vector<float> alone = rt::forward(m, last, 2, false).predictions;
    EXPECT_EQ(0, std::memcmp(alone.data(), two.data() + (batch.B - 1) * batch.S,
                             alone.size() * sizeof(float)));
    // Leaves the shared model in exact mode for whichever test uses it next.
    ASSERT_EQ(set_precision(&m, "exact"), "");
  }
}

}  // namespace
