// Matrix kernels against a plain double-precision reference, on every
// instruction set this CPU has, plus the bit-for-bit properties the kernels
// promise: the same bits on every path, for a row alone or in any batch, and
// whatever the pool's thread count.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/kernels.h"
#include "rt/math.h"
#include "rt/pool.h"

namespace {

using rt::DType;
using rt::math::Isa;

// ---------------------------------------------------------------- reference

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  float uniform() { return static_cast<float>(next()) / 2147483648.0f - 1.0f; }  // [-1, 1)
};

std::vector<float> random_floats(size_t n, uint64_t seed) {
  Rng r{seed};
  std::vector<float> v(n);
  for (float& x : v) x = r.uniform();
  return v;
}

// Half-precision bits decoded with plain arithmetic.
double ref_half(uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  double mag;
  if (exp == 0x1F)
    mag = mant ? std::numeric_limits<double>::quiet_NaN() : INFINITY;
  else if (exp == 0)
    mag = std::ldexp(mant, -24);
  else
    mag = std::ldexp(1024 + mant, exp - 25);
  return sign ? -mag : mag;
}

// One naive loop per element, in double.  Also returns the error bound: an
// fp32 chain of K fused steps (plus one rounding of a dequantized weight)
// is within (K + 2) units of 2^-24 of the sum of absolute terms.
struct Ref {
  std::vector<double> value, bound;
};

Ref ref_gemm(const float* A, const std::vector<double>& B, const float* C0, int M, int N, int K,
             int lda, int ldc, double beta) {
  Ref r{std::vector<double>(static_cast<size_t>(M) * N),
        std::vector<double>(static_cast<size_t>(M) * N)};
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      double s = 0, abs = 0;
      for (int k = 0; k < K; ++k) {
        double t = static_cast<double>(A[i * lda + k]) * B[static_cast<size_t>(j) * K + k];
        s += t;
        abs += std::fabs(t);
      }
      if (beta != 0) {
        s += beta * C0[i * ldc + j];
        abs += std::fabs(beta * C0[i * ldc + j]);
      }
      r.value[i * N + j] = s;
      r.bound[i * N + j] = (K + 2) * std::ldexp(abs, -24) + 1e-37;
    }
  return r;
}

void expect_near_ref(const float* C, int ldc, const Ref& ref, int M, int N) {
  int bad = 0;
  for (int i = 0; i < M && bad < 5; ++i)
    for (int j = 0; j < N && bad < 5; ++j) {
      const double got = C[i * ldc + j], want = ref.value[i * N + j];
      if (!(std::fabs(got - want) <= ref.bound[i * N + j])) {
        ADD_FAILURE() << "C[" << i << "][" << j << "] = " << got << ", want " << want << " +- "
                      << ref.bound[i * N + j];
        ++bad;
      }
    }
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---------------------------------------------------------------- weights

uint16_t random_half(Rng& r, int min_exp, int max_exp) {
  const int exp =
      min_exp + static_cast<int>(r.next() % static_cast<uint32_t>(max_exp - min_exp + 1));
  return static_cast<uint16_t>((r.next() & 1) << 15 | exp << 10 | (r.next() & 0x3FF));
}

// A weight of any kind with its own storage and its reference values.
struct TestWeight {
  rt::Weight w;
  std::vector<float> f32;
  std::vector<uint8_t> raw, scale;
  std::vector<double> ref;  // rows x cols, decoded from the format's definition

  TestWeight(DType kind, int rows, int cols, uint64_t seed) {
    Rng r{seed};
    const size_t n = static_cast<size_t>(rows) * cols;
    ref.resize(n);
    w.dtype = kind;
    w.rows = rows;
    w.cols = cols;
    switch (kind) {
      case DType::F32:
        f32 = random_floats(n, seed);
        for (size_t i = 0; i < n; ++i) ref[i] = f32[i];
        break;
      case DType::F16:
        raw.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
          // Exponents 1..16 span normal values from 2^-14 up to 2; zero
          // exponents make subnormals.
          uint16_t h = random_half(r, i % 17 == 0 ? 0 : 1, 16);
          std::memcpy(&raw[2 * i], &h, 2);
          ref[i] = ref_half(h);
        }
        break;
      case DType::I8:
        raw.resize(n);
        scale.resize(4 * static_cast<size_t>(rows));
        for (int row = 0; row < rows; ++row) {
          float s = 0.001f + 0.01f * (r.next() % 100);
          std::memcpy(&scale[4 * row], &s, 4);
          for (int j = 0; j < cols; ++j) {
            int8_t q = static_cast<int8_t>(r.next());
            raw[static_cast<size_t>(row) * cols + j] = static_cast<uint8_t>(q);
            ref[static_cast<size_t>(row) * cols + j] = static_cast<double>(q) * s;
          }
        }
        break;
      case DType::Q4:
        raw.resize(n / 2);
        scale.resize(static_cast<size_t>(rows) * (cols / 32) * 4);
        for (int row = 0; row < rows; ++row)
          for (int g = 0; g < cols / 32; ++g) {
            uint16_t hs = random_half(r, 10, 14), hm = random_half(r, 8, 15);
            uint8_t* sc = &scale[(static_cast<size_t>(row) * (cols / 32) + g) * 4];
            std::memcpy(sc, &hs, 2);
            std::memcpy(sc + 2, &hm, 2);
            for (int l = 0; l < 16; ++l) {
              uint8_t byte = static_cast<uint8_t>(r.next());
              raw[static_cast<size_t>(row) * cols / 2 + 16 * g + l] = byte;
              double* out = &ref[static_cast<size_t>(row) * cols + 32 * g + 2 * l];
              out[0] = (byte & 15) * ref_half(hs) + ref_half(hm);
              out[1] = (byte >> 4) * ref_half(hs) + ref_half(hm);
            }
          }
        break;
    }
    w.f32 = f32.empty() ? nullptr : f32.data();
    w.raw = raw.empty() ? nullptr : raw.data();
    w.scale = scale.empty() ? nullptr : scale.data();
  }
};

// A copy of some bytes that ends exactly where an inaccessible page begins,
// so a kernel that reads even one byte past them faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (bytes.size() + page - 1) / page * page + page;
    void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(base);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
      munmap(base_, span_);
      throw std::runtime_error("mprotect failed");
    }
    data_ = base_ + span_ - page - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(base_, span_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t span_ = 0;
};

const char* kind_name(DType k) {
  switch (k) {
    case DType::F32:
      return "F32";
    case DType::F16:
      return "F16";
    case DType::I8:
      return "I8";
    case DType::Q4:
      return "Q4";
  }
  return "?";
}

// ---------------------------------------------------------------- per path

class KernelPath : public testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!rt::math::isa_supported(GetParam()))
      GTEST_SKIP() << "CPU lacks " << rt::math::isa_name(GetParam());
    saved_ = rt::math::active_isa();
    rt::math::use_isa(GetParam());
  }
  void TearDown() override {
    if (rt::math::isa_supported(GetParam())) rt::math::use_isa(saved_);
  }
  Isa saved_ = Isa::scalar;
};

struct GemmCase {
  int M, N, K;
  int lda_pad, ldb_pad, ldc_pad;  // stride beyond the row length
  float beta;
};
// Odd tails on every side of every register block (rows in blocks of 16 or
// 32 by path, columns in tiles of 6 or 12), K not a multiple of 4, strides
// larger than the row, both betas the runtime uses and one it does not.
const GemmCase kGemmCases[] = {
    {1, 1, 1, 0, 0, 0, 0.0f},      {1, 7, 3, 0, 0, 0, 0.0f},      {3, 13, 5, 2, 1, 3, 0.0f},
    {7, 12, 17, 0, 0, 0, 1.0f},    {16, 24, 64, 0, 0, 0, 0.0f},   {17, 25, 63, 1, 0, 2, 1.0f},
    {31, 6, 65, 3, 3, 3, 0.0f},    {32, 36, 4, 0, 0, 0, 1.0f},    {33, 37, 129, 5, 7, 1, 0.0f},
    {65, 11, 2, 0, 0, 0, 0.5f},    {63, 50, 513, 1, 2, 3, 1.0f},  {100, 17, 1023, 0, 0, 0, 0.0f},
    {5, 9, 0, 0, 0, 0, 0.0f},      {5, 9, 0, 0, 0, 0, 1.0f},      {300, 20, 40, 0, 0, 0, 1.0f},
    {257, 70, 600, 1, 0, 2, 1.0f}, {70, 30, 2100, 0, 0, 0, 0.0f}, {8, 53, 48, 1, 2, 3, 1.0f},
    {2, 70, 130, 0, 1, 0, 0.0f},
    // Weight rows 4 KiB apart take narrower tiles on paths with wide ones.
    {40, 30, 1000, 0, 24, 0, 1.0f},
};

TEST_P(KernelPath, GemmMatchesReferenceAndScalarBits) {
  for (const GemmCase& c : kGemmCases) {
    SCOPED_TRACE(testing::Message()
                 << "M " << c.M << " N " << c.N << " K " << c.K << " beta " << c.beta);
    const int lda = c.K + c.lda_pad, ldb = c.K + c.ldb_pad, ldc = c.N + c.ldc_pad;
    std::vector<float> A = random_floats(static_cast<size_t>(c.M) * lda, 1);
    std::vector<float> B = random_floats(static_cast<size_t>(c.N) * ldb, 2);
    std::vector<float> C0 = random_floats(static_cast<size_t>(c.M) * ldc, 3);
    if (c.beta == 0.0f)  // must not be read
      for (int i = 0; i < c.M; ++i)
        for (int j = 0; j < c.N; ++j) C0[i * ldc + j] = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> Bd(static_cast<size_t>(c.N) * c.K);
    for (int j = 0; j < c.N; ++j)
      for (int k = 0; k < c.K; ++k) Bd[static_cast<size_t>(j) * c.K + k] = B[j * ldb + k];

    std::vector<float> C = C0;
    rt::math::gemm_nt(A.data(), B.data(), C.data(), c.M, c.N, c.K, lda, ldb, ldc, c.beta);
    expect_near_ref(C.data(), ldc,
                    ref_gemm(A.data(), Bd, C0.data(), c.M, c.N, c.K, lda, ldc, c.beta), c.M, c.N);
    // The padding between rows of C belongs to the caller.
    for (int i = 0; i < c.M; ++i)
      for (int j = c.N; j < ldc; ++j)
        ASSERT_EQ(std::memcmp(&C[i * ldc + j], &C0[i * ldc + j], 4), 0);

    std::vector<float> S = C0;
    rt::math::gemm_nt_isa(Isa::scalar, A.data(), B.data(), S.data(), c.M, c.N, c.K, lda, ldb, ldc,
                          c.beta);
    EXPECT_TRUE(same_bits(C, S)) << "differs from the scalar path";
  }
}

TEST_P(KernelPath, GemmHandlesDegenerateSizes) {
  std::vector<float> A(16, 1.0f), B(16, 1.0f), C(16, 7.0f);
  rt::math::gemm_nt(A.data(), B.data(), C.data(), 0, 4, 4, 4, 4, 4, 0.0f);
  rt::math::gemm_nt(A.data(), B.data(), C.data(), -3, 4, 4, 4, 4, 4, 0.0f);
  rt::math::gemm_nt(A.data(), B.data(), C.data(), 4, 0, 4, 4, 4, 4, 0.0f);
  EXPECT_EQ(C, std::vector<float>(16, 7.0f));
  rt::math::gemm_nt(A.data(), B.data(), C.data(), 4, 4, -1, 4, 4, 4, 0.0f);
  EXPECT_EQ(C, std::vector<float>(16, 0.0f));
}

TEST_P(KernelPath, RowResultDoesNotDependOnBatch) {
  // Each row computed alone, and batches starting at every offset of a
  // register block, give the bits of the full batch.
  const int M = 70, N = 45, K = 77;
  std::vector<float> A = random_floats(M * K, 4), B = random_floats(N * K, 5);
  std::vector<float> C0 = random_floats(M * N, 6);
  for (float beta : {0.0f, 1.0f}) {
    std::vector<float> full = C0;
    rt::math::gemm_nt(A.data(), B.data(), full.data(), M, N, K, K, K, N, beta);
    for (int start : {0, 1, 5, 16, 31, 33, 69}) {
      for (int len : {1, 2, 17, M}) {
        const int m = std::min(len, M - start);
        std::vector<float> part(C0.begin() + start * N, C0.begin() + (start + m) * N);
        rt::math::gemm_nt(A.data() + start * K, B.data(), part.data(), m, N, K, K, K, N, beta);
        ASSERT_EQ(std::memcmp(part.data(), full.data() + start * N, part.size() * 4), 0)
            << "rows " << start << ".." << start + m << " beta " << beta;
      }
    }
    // Column ranges too: a weight tile is a slice of B's rows.
    std::vector<float> cols = C0;
    rt::math::gemm_nt(A.data(), B.data() + 13 * K, cols.data() + 13, M, 20, K, K, K, N, beta);
    for (int i = 0; i < M; ++i)
      ASSERT_EQ(std::memcmp(&cols[i * N + 13], &full[i * N + 13], 20 * 4), 0) << "row " << i;
  }
}

struct MatmulWCase {
  DType kind;
  int rows, cols, M;
};
// 200 rows at M = 300 make two tiles of 128 and 72 rows; M < 256 cuts tiles
// of 64 with a short last one.  M up to 4 with whole 4-byte words per row
// takes the path that reads weight bytes directly (in 64-byte windows, Q4
// scales in windows of 16 groups); odd widths and M = 5 do not.  The last
// three cases cross several windows and end in a partial one.
const MatmulWCase kMatmulWCases[] = {
    {DType::F32, 37, 19, 9},   {DType::F32, 64, 64, 33}, {DType::F16, 200, 48, 300},
    {DType::F16, 65, 33, 1},   {DType::F16, 7, 130, 20}, {DType::I8, 130, 50, 17},
    {DType::I8, 64, 7, 256},   {DType::I8, 3, 96, 2},    {DType::Q4, 129, 64, 40},
    {DType::Q4, 200, 32, 300}, {DType::Q4, 5, 160, 3},   {DType::F16, 130, 64, 4},
    {DType::I8, 200, 64, 4},   {DType::Q4, 17, 64, 2},   {DType::Q4, 64, 96, 5},
    {DType::Q4, 70, 1056, 1},  {DType::F16, 33, 50, 3},  {DType::I8, 20, 1028, 4},
};

TEST_P(KernelPath, MatmulWMatchesReference) {
  for (const MatmulWCase& c : kMatmulWCases) {
    SCOPED_TRACE(testing::Message()
                 << kind_name(c.kind) << " " << c.rows << "x" << c.cols << " M " << c.M);
    TestWeight tw(c.kind, c.rows, c.cols, 7 + c.rows);
    std::vector<float> X = random_floats(static_cast<size_t>(c.M) * c.cols, 8);
    std::vector<float> Y(static_cast<size_t>(c.M) * c.rows,
                         std::numeric_limits<float>::quiet_NaN());
    rt::math::matmul_w(X.data(), tw.w, Y.data(), c.M);
    expect_near_ref(Y.data(), c.rows,
                    ref_gemm(X.data(), tw.ref, nullptr, c.M, c.rows, c.cols, c.cols, c.rows, 0.0),
                    c.M, c.rows);

    // The same bits as one thread dequantizing the whole weight on the
    // scalar path and multiplying it there: no dependence on path, tile or
    // thread count.
    std::vector<float> Wf(static_cast<size_t>(c.rows) * c.cols);
    rt::math::dequantize_rows(Isa::scalar, tw.w, 0, c.rows, Wf.data());
    std::vector<float> S(Y.size());
    rt::math::gemm_nt_isa(Isa::scalar, X.data(), Wf.data(), S.data(), c.M, c.rows, c.cols, c.cols,
                          c.cols, c.rows, 0.0f);
    EXPECT_TRUE(same_bits(Y, S));

    // A single row alone (smaller tiles, no batch) gives its batch bits.
    const int last = c.M - 1;
    std::vector<float> one(c.rows);
    rt::math::matmul_w(X.data() + static_cast<size_t>(last) * c.cols, tw.w, one.data(), 1);
    EXPECT_EQ(std::memcmp(one.data(), Y.data() + static_cast<size_t>(last) * c.rows, c.rows * 4),
              0);
  }
}

// Scales and values at the edges of their formats (zeros of both signs,
// subnormals, infinities, NaN, the largest values) go through the few-row
// path exactly as through dequantization and the scalar product.
TEST_P(KernelPath, FewRowProductsKeepSpecialValuesBitExact) {
  // Finite edge values go everywhere; infinities and NaN only into a few
  // rows, so that most outputs stay finite and are compared bit for bit.
  const uint16_t kFinite[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x7BFF,
                              0xFBFF, 0x3C00, 0xB800, 0x1234, 0x3555};
  const uint16_t kNonFinite[] = {0x7C00, 0xFC00, 0x7E00, 0x7D01};
  const float kScales[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 1e-30f, 3e38f, 0.75f, -2.5f, 1e-3f};
  const int rows = 40, cols = 1056;
  auto special_row = [](int row) { return row % 13 == 5; };
  Rng r{99};
  rt::Weight q4, i8, f16;
  std::vector<uint8_t> q4_raw(rows * cols / 2), q4_scale(rows * (cols / 32) * 4),
      i8_raw(rows * cols), i8_scale(rows * 4), f16_raw(2 * rows * cols);
  for (uint8_t& b : q4_raw) b = static_cast<uint8_t>(r.next());
  for (size_t g = 0; g < q4_scale.size() / 2; ++g) {
    const int row = static_cast<int>(g / (2 * (cols / 32)));
    uint16_t h = r.next() % 4 == 0 ? kFinite[r.next() % std::size(kFinite)]
                                   : random_half(r, 10, 14);
    if (special_row(row) && g % 7 == 3) h = kNonFinite[r.next() % std::size(kNonFinite)];
    std::memcpy(&q4_scale[2 * g], &h, 2);
  }
  for (uint8_t& b : i8_raw) b = static_cast<uint8_t>(r.next());
  for (int row = 0; row < rows; ++row) {
    float sc = kScales[row % std::size(kScales)];
    if (special_row(row)) sc = row % 2 ? NAN : -INFINITY;
    std::memcpy(&i8_scale[4 * row], &sc, 4);
  }
  for (size_t i = 0; i < f16_raw.size() / 2; ++i) {
    const int row = static_cast<int>(i / cols);
    uint16_t h = i % 3 == 0 ? kFinite[i % std::size(kFinite)] : random_half(r, 1, 16);
    if (special_row(row) && i % 11 == 0) h = kNonFinite[i % std::size(kNonFinite)];
    std::memcpy(&f16_raw[2 * i], &h, 2);
  }
  q4 = {DType::Q4, nullptr, q4_raw.data(), q4_scale.data(), rows, cols, {}, {}};
  i8 = {DType::I8, nullptr, i8_raw.data(), i8_scale.data(), rows, cols, {}, {}};
  f16 = {DType::F16, nullptr, f16_raw.data(), nullptr, rows, cols, {}, {}};
  for (const rt::Weight* w : {&q4, &i8, &f16}) {
    for (int M = 1; M <= 4; ++M) {
      SCOPED_TRACE(testing::Message() << kind_name(w->dtype) << " M " << M);
      std::vector<float> X = random_floats(static_cast<size_t>(M) * cols, 5 + M);
      std::vector<float> Y(static_cast<size_t>(M) * rows), S(Y.size());
      rt::math::matmul_w(X.data(), *w, Y.data(), M);
      std::vector<float> Wf(static_cast<size_t>(rows) * cols);
      rt::math::dequantize_rows(Isa::scalar, *w, 0, rows, Wf.data());
      rt::math::gemm_nt_isa(Isa::scalar, X.data(), Wf.data(), S.data(), M, rows, cols, cols, cols,
                            rows, 0.0f);
      for (size_t i = 0; i < Y.size(); ++i) {
        if (std::isnan(S[i])) {
          EXPECT_TRUE(std::isnan(Y[i])) << i;
        } else {
          EXPECT_EQ(std::memcmp(&Y[i], &S[i], 4), 0) << i << ": " << Y[i] << " vs " << S[i];
        }
      }
    }
  }
}

struct FewRowCase {
  DType kind;
  int rows, cols;
  int r0, n;  // the weight rows multiplied
};
// Every column count the few-row kernels take at its smallest (one 4-byte
// word per row) and with a partial last window of weights (F16 and I8) or of
// Q4 scales; row ranges that start mid-group, end in a partial group, span
// several kernel calls, and end at the weight's last row.
const FewRowCase kFewRowCases[] = {
    {DType::F16, 23, 2, 0, 23},   {DType::F16, 37, 130, 30, 7},  {DType::F16, 70, 18, 1, 69},
    {DType::I8, 9, 4, 0, 9},      {DType::I8, 33, 1028, 16, 17}, {DType::I8, 20, 36, 3, 17},
    {DType::Q4, 5, 32, 0, 5},     {DType::Q4, 41, 96, 24, 17},   {DType::Q4, 16, 288, 0, 16},
    {DType::Q4, 70, 1056, 5, 65}, {DType::I8, 80, 12, 11, 31},   {DType::F16, 9, 66, 0, 8},
};

// The table's few-row kernel against the same table dequantizing the rows
// and running its packed product (bit for bit) and against the plain
// reference.  The weight bytes and scales end at an inaccessible page, so a
// read past the last row faults; outputs outside the rows stay untouched.
TEST_P(KernelPath, FewRowKernelMatchesDequantizedProduct) {
  const rt::math::KernelTable& t = rt::math::kernel_table(GetParam());
  if (t.few_rows == nullptr) GTEST_SKIP() << "no few-row kernel";
  const float sentinel = [] {
    const uint32_t bits = 0x7FC0DEADu;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }();
  for (const FewRowCase& c : kFewRowCases) {
    TestWeight tw(c.kind, c.rows, c.cols, 50 + c.cols);
    GuardedBytes raw(tw.raw), scale(tw.scale);
    rt::Weight w = tw.w;
    w.raw = raw.data();
    w.scale = tw.scale.empty() ? nullptr : scale.data();
    std::vector<double> ref(tw.ref.begin() + static_cast<size_t>(c.r0) * c.cols,
                            tw.ref.begin() + static_cast<size_t>(c.r0 + c.n) * c.cols);
    for (int M = 1; M <= t.few_rows_max_m; ++M) {
      SCOPED_TRACE(testing::Message() << kind_name(c.kind) << " " << c.rows << "x" << c.cols
                                      << " rows " << c.r0 << "+" << c.n << " M " << M);
      const int ldy = c.r0 + c.n + 3;
      std::vector<float> X = random_floats(static_cast<size_t>(M) * c.cols, 60 + M);
      std::vector<float> Y(static_cast<size_t>(M) * ldy, sentinel), D = Y;
      ASSERT_TRUE(rt::math::detail::few_rows(t, X.data(), M, w, c.r0, c.n, Y.data(), ldy));

      std::vector<float> Wf(static_cast<size_t>(c.n) * c.cols);
      rt::math::detail::dequant(t, w, c.r0, c.n, Wf.data());
      std::vector<float> packed(rt::math::detail::packed_size(t, M, c.cols));
      rt::math::detail::pack_a(t, X.data(), c.cols, M, c.cols, packed.data());
      rt::math::detail::gemm_packed(t, packed.data(), M, c.cols, Wf.data(), c.cols, c.n,
                                    D.data() + c.r0, ldy, 0.0f);
      EXPECT_TRUE(same_bits(Y, D)) << "differs from dequantization and the packed product";
      for (int i = 0; i < M; ++i)
        for (int j = 0; j < ldy; ++j) {
          if (j >= c.r0 && j < c.r0 + c.n) continue;
          ASSERT_EQ(std::memcmp(&Y[static_cast<size_t>(i) * ldy + j], &sentinel, 4), 0)
              << "wrote output " << i << ", " << j;
        }
      expect_near_ref(Y.data() + c.r0, ldy,
                      ref_gemm(X.data(), ref, nullptr, M, c.n, c.cols, c.cols, c.n, 0.0), M, c.n);
    }
  }
}

TEST_P(KernelPath, DequantizeRowsMatchesFormat) {
  for (DType kind : {DType::F16, DType::I8, DType::Q4}) {
    SCOPED_TRACE(kind_name(kind));
    TestWeight tw(kind, 9, 96, 11);
    std::vector<float> got(5 * 96), scalar(5 * 96);
    rt::math::dequantize_rows(GetParam(), tw.w, 3, 5, got.data());
    rt::math::dequantize_rows(Isa::scalar, tw.w, 3, 5, scalar.data());
    EXPECT_TRUE(same_bits(got, scalar));
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], tw.ref[3 * 96 + i], std::fabs(tw.ref[3 * 96 + i]) * 0x1p-24) << i;
  }
}

TEST_P(KernelPath, DequantizesDocumentedExamples) {
  // Q4: first byte 0x21 with the first (scale, offset) pair (2.0, -1.0) gives
  // 1.0 (low nibble) then 3.0 (high nibble).
  std::vector<uint8_t> q4_raw(16, 0), q4_scale(4);
  q4_raw[0] = 0x21;
  const uint16_t two = 0x4000, minus_one = 0xBC00;
  std::memcpy(&q4_scale[0], &two, 2);
  std::memcpy(&q4_scale[2], &minus_one, 2);
  rt::Weight q4;
  q4.dtype = DType::Q4;
  q4.raw = q4_raw.data();
  q4.scale = q4_scale.data();
  q4.rows = 1;
  q4.cols = 32;
  std::vector<float> out(32);
  rt::math::dequantize_rows(GetParam(), q4, 0, 1, out.data());
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[2], -1.0f);

  // I8 with row scales (0.5, 2.0): the byte -4 is -2.0 in row 0, -8.0 in row 1.
  std::vector<uint8_t> i8_raw(2 * 40, 0xFC), i8_scale(8);
  const float s[2] = {0.5f, 2.0f};
  std::memcpy(i8_scale.data(), s, 8);
  rt::Weight i8;
  i8.dtype = DType::I8;
  i8.raw = i8_raw.data();
  i8.scale = i8_scale.data();
  i8.rows = 2;
  i8.cols = 40;
  std::vector<float> rows(80);
  rt::math::dequantize_rows(GetParam(), i8, 0, 2, rows.data());
  EXPECT_EQ(rows[0], -2.0f);
  EXPECT_EQ(rows[39], -2.0f);
  EXPECT_EQ(rows[40], -8.0f);
  EXPECT_EQ(rows[79], -8.0f);
}

TEST_P(KernelPath, HalfConversionCoversEveryPattern) {
  // One F16 row holding all 65536 patterns: subnormals, infinities and NaNs
  // convert like the format defines, identically on every path.
  std::vector<uint8_t> raw(2 * 65536);
  for (uint32_t h = 0; h < 65536; ++h) {
    uint16_t v = static_cast<uint16_t>(h);
    std::memcpy(&raw[2 * h], &v, 2);
  }
  rt::Weight w;
  w.dtype = DType::F16;
  w.raw = raw.data();
  w.rows = 1;
  w.cols = 65536;
  std::vector<float> got(65536), scalar(65536);
  rt::math::dequantize_rows(GetParam(), w, 0, 1, got.data());
  rt::math::dequantize_rows(Isa::scalar, w, 0, 1, scalar.data());
  EXPECT_TRUE(same_bits(got, scalar));
  for (uint32_t h = 0; h < 65536; ++h) {
    const double want = ref_half(static_cast<uint16_t>(h));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got[h])) << h;
    } else {
      ASSERT_EQ(got[h], want) << h;
      ASSERT_EQ(std::signbit(got[h]), std::signbit(want)) << h;
    }
  }
}

TEST_P(KernelPath, MatmulAddsBiasOverRowChunks) {
  // M = 33 is two items (32 rows and 1); 100 rows keep both threads busy.
  const int N = 23, K = 41;
  std::vector<float> W = random_floats(N * K, 12), bias = random_floats(N, 13);
  rt::Linear L{W.data(), bias.data(), N, K};
  std::vector<double> Wd(W.begin(), W.end());
  for (int M : {1, 33, 100}) {
    SCOPED_TRACE(M);
    std::vector<float> X = random_floats(static_cast<size_t>(M) * K, 14);
    std::vector<float> Y(static_cast<size_t>(M) * N);
    rt::math::matmul(X.data(), L, Y.data(), M);
    Ref ref = ref_gemm(X.data(), Wd, nullptr, M, N, K, K, N, 0.0);
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) {
        ref.value[i * N + j] += bias[j];
        ref.bound[i * N + j] += std::ldexp(std::fabs(ref.value[i * N + j]), -23);
      }
    expect_near_ref(Y.data(), N, ref, M, N);
    // Equal to the serial product plus the bias, bit for bit.
    std::vector<float> S(Y.size());
    rt::math::gemm_nt_isa(Isa::scalar, X.data(), W.data(), S.data(), M, N, K, K, K, N, 0.0f);
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) S[i * N + j] += bias[j];
    EXPECT_TRUE(same_bits(Y, S));
  }
  // Without a bias the product is left as it is.
  rt::Linear nb{W.data(), nullptr, N, K};
  std::vector<float> X = random_floats(K, 15), Y(N), S(N);
  rt::math::matmul(X.data(), nb, Y.data(), 1);
  rt::math::gemm_nt(X.data(), W.data(), S.data(), 1, N, K, K, K, N, 0.0f);
  EXPECT_TRUE(same_bits(Y, S));
}

TEST_P(KernelPath, ProductsDoNotDependOnThreadCount) {
  // The same products on pools of 1, 2, 4 and 8 threads give the same bits.
  const int M = 70;
  TestWeight q4(DType::Q4, 300, 64, 41), i8(DType::I8, 130, 40, 42), f32(DType::F32, 45, 40, 43);
  std::vector<float> X = random_floats(M * 64, 44), bias = random_floats(45, 45);
  rt::Linear L{f32.f32.data(), bias.data(), 45, 40};
  std::vector<std::vector<float>> first;
  for (int workers : {0, 1, 3, 7}) {
    rt::Pool pool(workers);
    std::vector<std::vector<float>> out = {std::vector<float>(M * 300), std::vector<float>(M * 130),
                                           std::vector<float>(3 * 300), std::vector<float>(M * 45)};
    rt::math::detail::matmul_w_on(pool, X.data(), q4.w, out[0].data(), M);
    rt::math::detail::matmul_w_on(pool, X.data(), i8.w, out[1].data(), M);
    rt::math::detail::matmul_w_on(pool, X.data(), q4.w, out[2].data(), 3);
    rt::math::detail::matmul_on(pool, X.data(), L, out[3].data(), M);
    if (first.empty()) {
      first = out;
      continue;
    }
    for (size_t p = 0; p < out.size(); ++p)
      EXPECT_TRUE(same_bits(out[p], first[p])) << workers << " workers, product " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelPath, testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const testing::TestParamInfo<Isa>& p) {
                           return rt::math::isa_name(p.param);
                         });

// ---------------------------------------------------------------- shared

TEST(KernelsTest, ConcurrentHostThreadsGetCorrectProducts) {
  // Two host threads running quantized products (pool runs) at once.
  TestWeight tw(DType::Q4, 256, 128, 21);
  const int M = 40;
  std::vector<float> X = random_floats(M * 128, 22), want(M * 256);
  rt::math::matmul_w(X.data(), tw.w, want.data(), M);
  std::atomic<int> mismatches{0};
  auto host = [&] {
    std::vector<float> Y(want.size());
    for (int round = 0; round < 50; ++round) {
      rt::math::matmul_w(X.data(), tw.w, Y.data(), M);
      if (!same_bits(Y, want)) mismatches++;
    }
  };
  std::thread a(host), b(host);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(KernelsTest, RejectsWeightsTheKernelsCannotRead) {
  struct Case {
    DType kind;
    int rows, cols;
    bool with_raw, with_scale;
    const char* message;
  };
  const Case kCases[] = {
      {DType::Q4, 4, 48, true, true, "matmul_w: Q4 weight column count 48 is not a multiple of 32"},
      {DType::Q4, 4, 64, true, false, "matmul_w: Q4 weight without scales"},
      {DType::I8, 4, 64, true, false, "matmul_w: I8 weight without scales"},
      {DType::F16, 4, 64, false, false, "matmul_w: quantized weight without data"},
      {DType::F32, 4, 64, false, false, "matmul_w: F32 weight without data"},
      {DType::F32, -1, 64, false, false, "matmul_w: negative weight shape"},
  };
  std::vector<uint8_t> bytes(4096);
  std::vector<float> X(64), Y(64);
  for (const Case& c : kCases) {
    rt::Weight w;
    w.dtype = c.kind;
    w.rows = c.rows;
    w.cols = c.cols;
    w.raw = c.with_raw ? bytes.data() : nullptr;
    w.scale = c.with_scale ? bytes.data() : nullptr;
    try {
      rt::math::matmul_w(X.data(), w, Y.data(), 1);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(KernelsTest, MatmulWWithF32WeightIsGemm) {
  TestWeight tw(DType::F32, 50, 30, 31);
  std::vector<float> X = random_floats(7 * 30, 32), Y(7 * 50), G(7 * 50);
  rt::math::matmul_w(X.data(), tw.w, Y.data(), 7);
  rt::math::gemm_nt(X.data(), tw.f32.data(), G.data(), 7, 50, 30, 30, 30, 50, 0.0f);
  EXPECT_TRUE(same_bits(Y, G));
}

TEST(KernelsTest, Bf16RoundsToNearestEven) {
  struct Case {
    uint32_t in, out;
  };
  const Case kCases[] = {
      {0x3F800000, 0x3F800000},  // 1.0 stays
      {0x3F808000, 0x3F800000},  // tie, even neighbour below
      {0x3F818000, 0x3F820000},  // tie, even neighbour above
      {0x3F808001, 0x3F810000},  // just above the tie
      {0x3F807FFF, 0x3F800000},  // just below the tie
      {0xBF818000, 0xBF820000},  // sign plays no part
      {0x7F7FFFFF, 0x7F800000},  // largest float rounds up to infinity
      {0xFFFFFFFF, 0x00000000},  // no special case: the sum wraps around
  };
  for (const Case& c : kCases) {
    float in, out;
    std::memcpy(&in, &c.in, 4);
    out = rt::detail::bf16_round(in);
    uint32_t bits;
    std::memcpy(&bits, &out, 4);
    EXPECT_EQ(bits, c.out) << std::hex << c.in;
  }
}

TEST(KernelsTest, UnsupportedPathIsRefused) {
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (rt::math::isa_supported(isa)) continue;
    EXPECT_THROW(rt::math::use_isa(isa), std::runtime_error);
  }
  EXPECT_TRUE(rt::math::isa_supported(Isa::scalar));
}

}  // namespace
