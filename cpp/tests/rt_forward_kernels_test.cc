// The attention core and row operations of the blocks: every instruction set
// against the scalar definition (bit for bit) and against double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "rt/attention.h"
#include "rt/math.h"
#include "rt/rowops.h"

namespace {

using rt::detail::AttnKernels;
using rt::math::Isa;

// The fixed seed makes each run draw the same values, so a mismatch can be reproduced.
std::vector<float> randoms(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

struct IsaCase {
  Isa isa;
  const char* name;
};
// Scalar is left out because it is the yardstick. The loops skip a set the CPU lacks, so on a
// machine with neither, just the scalar results are checked against double precision.
const IsaCase kIsas[] = {{Isa::avx2, "avx2"}, {Isa::avx512, "avx512"}};

// Comparing bytes lets a NaN match an identical NaN and tells 0.0 from -0.0, which == on floats
// would not. The size test comes first so that memcmp stays within both arrays.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One head of attention, computed by a table: m queries, n keys.
struct HeadResult {
  std::vector<float> out;
  // One softmax denominator per query: the sum over its keys of exp(score - largest score).
  std::vector<float> sums;
};

// The three kernels form a chain: softmax works on the buffer that scores filled, and attend needs
// both that buffer and the sums. Queries, values and outputs are 64 floats per row, while score
// rows are ldk apart.
HeadResult attend_head(const AttnKernels& k, const std::vector<float>& q,
                       const std::vector<float>& kt, const std::vector<float>& val, int m, int n,
                       size_t ldk) {
  // NaN marks whatever no kernel has written. If an output is skipped or built from an unset
  // score, the NaN reaches the comparison with double precision and fails it.
  std::vector<float> s(m * ldk, NAN);
  HeadResult r{std::vector<float>(m * 64, NAN), std::vector<float>(m, NAN)};
  k.scores(q.data(), 64, m, kt.data(), ldk, s.data());
  k.softmax(s.data(), ldk, m, n, r.sums.data());
  k.attend(s.data(), ldk, m, n, val.data(), 64, r.sums.data(), r.out.data(), 64);
  return r;
}

TEST(AttentionKernels, EveryPathMatchesScalarBitsAndDoublePrecision) {
  const int sizes[][2] = {{1, 1},  {3, 7},   {4, 16},   {5, 17},
                          {7, 33}, {64, 63}, {64, 100}, {33, 130}};
  for (const auto& [m, n] : sizes) {
    SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n);
    // Rounds the key count up to a multiple of 16: n=16 stays 16, n=17 becomes 32.
    const size_t ldk = (n + 15) / 16 * 16;
    // With queries and keys within 0.5, each of the 64 products is at most 0.25, so a score stays
    // within 16 either way and the exponentials are far from their clamps.
    const std::vector<float> q = randoms(m * 64, m * 31 + n, 0.5f);
    std::vector<float> kt = randoms(64 * ldk, n * 7 + 1, 0.5f);
    // kt is stored transposed, one row per dimension with key u in column u. For n=17 the columns
    // 17 to 31 belong to no key.
    for (size_t d = 0; d < 64; ++d)
      for (size_t u = n; u < ldk; ++u) kt[d * ldk + u] = 0.0f;  // padding keys
    const std::vector<float> val = randoms(n * 64, n + 5);
    const HeadResult want = attend_head(rt::detail::attn_kernels_scalar(), q, kt, val, m, n, ldk);

    // Double precision: scores, softmax, weighted sum.
    for (int v = 0; v < m; ++v) {
      std::vector<double> s(n);
      double mx = -INFINITY, sum = 0;
      for (int u = 0; u < n; ++u) {
        double dot = 0;
        for (int d = 0; d < 64; ++d) dot += double(q[v * 64 + d]) * kt[d * ldk + u];
        s[u] = dot;
        mx = std::max(mx, dot);
      }
      // Subtracting the maximum makes the largest weight exp(0) = 1, so the sum lies between 1 and
      // n. The assignment inside also replaces each score by its weight, which the loop below
      // reads.
      for (double& x : s) sum += (x = std::exp(x - mx));
      // Sums of n values near 1 with 2-ulp exponentials: a few ulp each.
      EXPECT_NEAR(want.sums[v], sum, 1e-6 * sum * (1 + n / 16.0));
      for (int d = 0; d < 64; ++d) {
        double o = 0;
        for (int u = 0; u < n; ++u) o += s[u] * val[u * 64 + d];
        // The values lie within 1, and so does their weighted mean, which is why an absolute
        // tolerance suits here.
        EXPECT_NEAR(want.out[v * 64 + d], o / sum, 1e-5);
      }
    }
    for (const IsaCase& c : kIsas) {
      if (!rt::math::isa_supported(c.isa)) continue;
      const HeadResult got =
          attend_head(rt::detail::attn_kernels_for(c.isa), q, kt, val, m, n, ldk);
      EXPECT_TRUE(same_bits(got.sums, want.sums)) << c.name;
      EXPECT_TRUE(same_bits(got.out, want.out)) << c.name;
    }
  }
}

TEST(AttentionKernels, ActivationsMatchScalarBitsOnEveryLength) {
  // The lengths fall on and beside multiples of 8 and 16, the float counts of AVX2 and AVX-512
  // vectors, so full vectors and leftover tails both run.
  for (size_t n : {1, 7, 8, 15, 17, 63, 65, 2048}) {
    // Wide range, so the clamps and large exponents are exercised.
    std::vector<float> a = randoms(n, n, 100.0f), b = randoms(n, n + 1, 2.0f);
    a[0] = NAN;
    // Shorter arrays keep just the NaN, since indices 1 to 3 need at least four elements.
    if (n > 3) a[1] = 0.0f, a[2] = -0.0f, a[3] = INFINITY;
    // silu_mul overwrites its first argument, so it gets a copy and a stays intact for the gate
    // and for the other instruction sets.
    std::vector<float> silu = a, gate(n);
    rt::detail::attn_kernels_scalar().silu_mul(silu.data(), b.data(), n);
    rt::detail::attn_kernels_scalar().gate(b.data(), a.data(), gate.data(), n);
    EXPECT_TRUE(std::isnan(silu[0]));
    for (size_t i = 1; i < n; ++i) {
      const double x = a[i], want = x / (1 + std::exp(-x)) * b[i];
      // An infinite x gives an infinite product, and the difference of two infinities is NaN,
      // which no tolerance accepts. The bit comparison below still covers that element.
      if (std::isfinite(x)) {
        EXPECT_NEAR(silu[i], want, 1e-6 * (1 + std::fabs(want))) << x;
      }
      // The gate stays finite even for infinite x: it runs from 0 through b at x=0 up to 2b, so no
      // guard is needed.
      const double g = 2 * b[i] / (1 + std::exp(-x));
      EXPECT_NEAR(gate[i], g, 1e-6 * (1 + std::fabs(g))) << x;
    }
    for (const IsaCase& c : kIsas) {
      if (!rt::math::isa_supported(c.isa)) continue;
      const AttnKernels& k = rt::detail::attn_kernels_for(c.isa);
      std::vector<float> s2 = a, g2(n);
      k.silu_mul(s2.data(), b.data(), n);
      k.gate(b.data(), a.data(), g2.data(), n);
      EXPECT_TRUE(same_bits(s2, silu)) << c.name << " n=" << n;
      EXPECT_TRUE(same_bits(g2, gate)) << c.name << " n=" << n;
    }
  }
}

TEST(RowOps, ExpIsWithinAFewUlpOverItsRange) {
  // Both ends give normal floats: exp(-87) is just above the smallest one and exp(88) is below the
  // largest.
  for (float x = -87.0f; x <= 88.0f; x += 0.013f) {
    const double want = std::exp(static_cast<double>(x));
    const float got = rt::detail::exp_fixed(x);
    // ldexp(1, ilogb(want) - 23) is the spacing of floats at want. For x=1, want is 2.718, the
    // exponent is 1 and the spacing 2^-22, so the error may reach about 6e-7.
    EXPECT_LE(std::fabs(got - want), 2.5 * std::ldexp(1.0, std::ilogb(want) - 23)) << x;
  }
  EXPECT_EQ(rt::detail::exp_fixed(0.0f), 1.0f);
  EXPECT_TRUE(std::isnan(rt::detail::exp_fixed(NAN)));
  // Clamped ends: finite and positive, never infinity or zero.
  EXPECT_EQ(rt::detail::exp_fixed(-1000.0f), rt::detail::exp_fixed(-87.0f));
  EXPECT_EQ(rt::detail::exp_fixed(1000.0f), rt::detail::exp_fixed(88.0f));
  EXPECT_TRUE(std::isfinite(rt::detail::exp_fixed(INFINITY)));
}

TEST(RowOps, RmsNormMatchesDoubleAndIsRowIndependent) {
  for (int rows : {1, 7, 8, 9, 17}) {
    for (int n : {64, 512}) {
      const std::vector<float> x = randoms(rows * n, rows + n, 3.0f), g = randoms(n, 3);
      std::vector<float> y(rows * n);
      rt::detail::rms_norm_rows(x.data(), n, g.data(), y.data(), n, rows, n);
      for (int r = 0; r < rows; ++r) {
        double ss = 0;
        for (int i = 0; i < n; ++i) ss += double(x[r * n + i]) * x[r * n + i];
        // The 1e-6 under the root keeps a zero row from dividing by zero: inv becomes 1000 and 0 *
        // 1000 is still 0.
        const double inv = 1 / std::sqrt(ss / n + 1e-6);
        for (int i = 0; i < n; ++i) {
          EXPECT_NEAR(y[r * n + i], x[r * n + i] * inv * g[i],
                      1e-5 * (1 + std::fabs(y[r * n + i])));
        }
        // The same row alone gives the same bits as inside the group.
        std::vector<float> one(n);
        rt::detail::rms_norm_rows(&x[r * n], n, g.data(), one.data(), n, 1, n);
        EXPECT_EQ(0, std::memcmp(one.data(), &y[r * n], n * sizeof(float)));
      }
    }
  }
  // A zero row normalises to zero.
  std::vector<float> z(512, 0.0f), g(512, 1.0f), out(512, 1.0f);
  // The output starts at 1, so the zeros have to be written by the call.
  rt::detail::rms_norm_rows(z.data(), 512, g.data(), out.data(), 512, 1, 512);
  EXPECT_EQ(out, z);
}

TEST(RowOps, RmsNormTablesMatchScalarBits) {
  // Row counts around the 16-row lane groups, lengths with partial column
  // blocks, a stride wider than the row, and in-place use (x == y).
  for (int rows : {1, 8, 15, 16, 17, 40}) {
    for (int n : {1, 5, 64, 100, 512}) {
      // Three spare floats follow each row. Both outputs are prefilled with -1 and compared whole,
      // so a kernel that writes its own results into the gap is caught.
      const size_t ld = n + 3;
      std::vector<float> x = randoms(rows * ld, rows * 7 + n, 4.0f);
      x[0] = NAN;  // a NaN row stays confined to its own row
      const std::vector<float> g = randoms(n, 5);
      std::vector<float> want(rows * ld, -1.0f);
      rt::detail::rms_norm_rows(x.data(), ld, g.data(), want.data(), ld, rows, n);
      for (const IsaCase& c : kIsas) {
        if (!rt::math::isa_supported(c.isa)) continue;
        const AttnKernels& k = rt::detail::attn_kernels_for(c.isa);
        std::vector<float> got(rows * ld, -1.0f);
        k.rms_norm(x.data(), ld, g.data(), got.data(), ld, rows, n);
        EXPECT_TRUE(same_bits(got, want)) << c.name << " rows=" << rows << " n=" << n;
        std::vector<float> inplace = x;
        k.rms_norm(inplace.data(), ld, g.data(), inplace.data(), ld, rows, n);
        // In place, the gaps hold input values instead of -1, so only the first n floats of each
        // row are compared.
        for (int r = 0; r < rows; ++r)
          EXPECT_EQ(0, std::memcmp(&inplace[r * ld], &want[r * ld], n * sizeof(float)))
              << c.name << " in place, row " << r;
      }
    }
  }
}

TEST(RowOps, HeadNormTablesMatchRowNorm) {
  // Cells in any order (here every third row of a block), odd counts that
  // leave half of the last lane group empty, in place and into other rows.
  const std::vector<float> g = randoms(64, 9);
  for (int count : {1, 2, 3, 17}) {
    const std::vector<float> x = randoms(3 * count * 512, 100 + count, 5.0f);
    std::vector<const float*> src(count);
    // The cells run backwards through every third row: count=3 picks rows 6, 3 and 0.
    for (int i = 0; i < count; ++i) src[i] = &x[(3 * (count - 1 - i)) * 512];
    std::vector<float> want(count * 512);
    // The expected result treats each 512-float cell as 8 rows of 64, every one normalised by
    // itself with the same gains.
    for (int i = 0; i < count; ++i)
      rt::detail::rms_norm_rows(src[i], 64, g.data(), &want[i * 512], 64, 8, 64);
    // Scalar is tested too, because the reference here is the row function and not the scalar
    // table.
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
      if (!rt::math::isa_supported(isa)) continue;
      const AttnKernels& k = rt::detail::attn_kernels_for(isa);
      std::vector<float> got(count * 512, NAN);
      std::vector<float*> dst(count);
      for (int i = 0; i < count; ++i) dst[i] = &got[i * 512];
      k.rms_norm_heads(src.data(), dst.data(), count, g.data());
      EXPECT_TRUE(same_bits(got, want)) << rt::math::isa_name(isa) << " count=" << count;
      std::vector<float> inplace = x;
      std::vector<float*> io(count);
      for (int i = 0; i < count; ++i) io[i] = &inplace[(3 * (count - 1 - i)) * 512];
      // The same pointer array serves as source and destination, so each cell is overwritten by
      // its own result.
      k.rms_norm_heads(io.data(), io.data(), count, g.data());
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(0, std::memcmp(io[i], &want[i * 512], 512 * sizeof(float)))
            << rt::math::isa_name(isa) << " in place, cell " << i;
    }
  }
}

TEST(AttentionKernels, KeyTransposeMatchesDefinition) {
  // Rows picked out of order and repeated, key counts around the 16-key
  // blocks, and a kt wider than the keys (its extra columns must be zero).
  const size_t ldp = 2048;
  const std::vector<float> proj = randoms(40 * ldp, 11);
  for (int n : {1, 15, 16, 17, 40}) {
    // For n=17 this tries 32 and 48: first a partly filled last block, then a whole extra block
    // that must be zero.
    for (size_t ldk : {(n + 15) / 16 * 16, (n + 15) / 16 * 16 + 16}) {
      std::vector<int32_t> rows(n);
      // 7 and 40 share no factor, so the picks 3, 10, 17 and so on do not repeat within 40 keys.
      // The next line adds the duplicate.
      for (int u = 0; u < n; ++u) rows[u] = (u * 7 + 3) % 40;
      if (n > 2) rows[2] = rows[0];
      for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
        if (!rt::math::isa_supported(isa)) continue;
        // NaN equals nothing, so an element left unwritten fails the check, padding columns
        // included.
        std::vector<float> kt(512 * ldk, NAN);
        rt::detail::attn_kernels_for(isa).transpose_keys(proj.data(), ldp, rows.data(), n, ldk,
                                                         kt.data());
        for (size_t c = 0; c < 512; ++c)
          for (size_t u = 0; u < ldk; ++u) {
            const float want = u < static_cast<size_t>(n) ? proj[rows[u] * ldp + c] : 0.0f;
            // ASSERT stops at the first mismatch, where a wrong layout could otherwise report
            // thousands of elements.
            ASSERT_EQ(kt[c * ldk + u], want) << "n=" << n << " ldk=" << ldk << " c=" << c;
          }
      }
    }
  }
}

}  // namespace
