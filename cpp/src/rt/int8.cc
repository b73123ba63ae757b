// Integer products: weight packing, input quantization, the scalar
// micro-kernel that defines the results, the loop around the micro-kernels
// and the int8 precision switch of a model.
#include "rt/int8.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/cpu_features.h"
#include "common/isa.h"
#include "rt/math.h"

namespace rt::math {
namespace {

// Multiplies float rows by I8 or Q4 weights in integer arithmetic and switches a model between
// that and its exact path. Weights are first packed into panels of kInt8Panel rows;
// set_precision("int8") does this for a model, and a product throws if the packed form is absent.
// matmul_int8_on then quantizes each input row to int8 with its own scale, and once that pass is
// over hands out blocks of rows and panels to a micro-kernel, which scales the integer sums back
// to float. The CPU path picks both quantizer and kernel. The quantized rows live in a scratch
// buffer owned by the driving thread.
constexpr int kQuantChunk = 64;  // input rows per pool item of the quantizer
constexpr int kRowBlock = 256;   // input rows an item keeps in L2 across its panels
constexpr int kPanelsPerItem = 4;

// The copy through memcpy puts no alignment demand on p, which points into raw weight bytes.
float half_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return half_to_float(h);
}

}  // namespace

std::shared_ptr<const PackedInt8> pack_int8(const Weight& W) {
  if (W.dtype != DType::I8 && W.dtype != DType::Q4)
    throw std::runtime_error("int8 products need I8 or Q4 weights");
  // A weight with rows but no columns still needs its scales, because the I8 branch copies one
  // float per row whatever the column count.
  if (W.rows < 0 || W.cols < 0 || (W.rows > 0 && W.cols > 0 && W.raw == nullptr) ||
      (W.rows > 0 && W.scale == nullptr))
    throw std::runtime_error("int8 products: malformed weight");
  // Q4 scales come one pair per 32 columns, and the packed block has a fixed size per group, so a
  // partial group has no place in the layout.
  if (W.dtype == DType::Q4 && W.cols % 32 != 0)
    throw std::runtime_error("int8 products: Q4 column count is not a multiple of 32");
  auto P = std::make_shared<PackedInt8>();
  P->kind = W.dtype;
  P->rows = W.rows;
  P->cols = W.cols;
  // Rounds up, so the last panel may be partly filled. The zero fill below gives its unused rows
  // zero weights and scales.
  P->panels = (W.rows + kInt8Panel - 1) / kInt8Panel;
  const size_t K = static_cast<size_t>(W.cols);
  if (W.dtype == DType::I8) {
    // Columns are stored in quads, so the count rounds up to a multiple of four: 10 columns give
    // kp = 12 and 3 quads. The padding columns keep their zero fill and add nothing to a dot
    // product.
    P->kp = (W.cols + 3) / 4 * 4;
    const size_t quads = static_cast<size_t>(P->kp) / 4;
    P->data.assign(static_cast<size_t>(P->panels) * quads * 64, 0);
    P->scales.assign(static_cast<size_t>(P->panels) * kInt8Panel, 0.0f);
    P->row_sums.assign(static_cast<size_t>(P->panels) * kInt8Panel, 0);
    for (int j = 0; j < W.rows; ++j) {
      const int8_t* row = reinterpret_cast<const int8_t*>(W.raw) + static_cast<size_t>(j) * K;
      const size_t p = static_cast<size_t>(j / kInt8Panel), r = static_cast<size_t>(j % kInt8Panel);
      int32_t sum = 0;
      for (size_t k = 0; k < K; ++k) {
        // A quad takes 64 bytes, four neighbouring columns for each of sixteen rows. Row 17,
        // column 6 is panel 1, row 1 within it, quad 1, so it lands at byte (quads + 1) * 64 + 4 +
        // 2.
        P->data[(p * quads + k / 4) * 64 + 4 * r + k % 4] = static_cast<uint8_t>(row[k]);
        sum += row[k];
      }
      std::memcpy(&P->scales[static_cast<size_t>(j)], W.scale + 4 * static_cast<size_t>(j), 4);
      P->row_sums[static_cast<size_t>(j)] = sum;
    }
    return P;
  }
  P->kp = W.cols;
  P->groups = W.cols / 32;
  const size_t G = static_cast<size_t>(P->groups);
  P->data.assign(static_cast<size_t>(P->panels) * G * 256, 0);
  P->scales.assign(static_cast<size_t>(P->panels) * G * 32, 0.0f);
  for (int j = 0; j < W.rows; ++j) {
    // A Q4 row packs two columns to a byte, and its scales take four bytes per group: two half
    // floats.
    const uint8_t* row = W.raw + static_cast<size_t>(j) * (K / 2);
    const uint8_t* sc = W.scale + static_cast<size_t>(j) * G * 4;
    const size_t p = static_cast<size_t>(j / kInt8Panel), r = static_cast<size_t>(j % kInt8Panel);
    for (size_t g = 0; g < G; ++g) {
      // One group of one panel is 32 columns by 16 rows at half a byte each, hence 256 bytes.
      uint8_t* blk = &P->data[(p * G + g) * 256];
      for (size_t k = 0; k < 32; ++k) {
        const uint8_t byte = row[16 * g + k / 2];
        const uint8_t q = k % 2 == 0 ? byte & 0x0F : byte >> 4;
        // Column k of the group: quad k / 4 lies in chunk k / 8, low
        // nibbles for even quads, high for odd ones.
        const size_t c = k / 8, u = k % 4;
        const bool high = (k / 4) % 2 == 1;
        // The OR is needed because columns k and k + 4 share a byte, which starts at zero. Column
        // 9 goes to chunk 1, byte 1 of the row's four, low nibble; column 13 goes to the high
        // nibble of the same byte.
        blk[c * 64 + 4 * r + u] |= static_cast<uint8_t>(high ? q << 4 : q);
      }
      float* s = &P->scales[(p * G + g) * 32];
      // The first half float multiplies the nibble and the second is added to it, so a weight
      // equals s[r] * q + s[16 + r]. Nibbles stay unsigned, 0 to 15, and the kernels apply the
      // second term through the group's input sum.
      s[r] = half_at(sc + 4 * g);
      s[16 + r] = half_at(sc + 4 * g + 2);
    }
  }
  return P;
}

const char* int8_path_name(Int8Path p) {
  switch (p) {
    case Int8Path::scalar:
      return "scalar";
    case Int8Path::avx2:
      return "avx2";
    case Int8Path::avxvnni:
      return "avxvnni";
    case Int8Path::avx512vnni:
      return "avx512vnni";
  }
  return "?";
}

bool int8_path_supported(Int8Path p) {
  using namespace vaduz::cpu;
  const uint32_t f = features();
  switch (p) {
    case Int8Path::scalar:
      return true;
    case Int8Path::avx2:
      return isa_supported(Isa::avx2);
    case Int8Path::avxvnni:
      // The VNNI bit alone is not enough: the path also needs the base instruction set to be
      // supported.
      return isa_supported(Isa::avx2) && (f & kAvxVnni) != 0;
    case Int8Path::avx512vnni:
      return isa_supported(Isa::avx512) && (f & kAvx512vnni) != 0;
  }
  return false;
}

// The active ISA is a ceiling, so a CPU with VNNI still gets the scalar path when a lower ISA is
// active. The comparisons rely on Isa values being ordered from narrow to wide. With AVX-512
// active but no AVX-512 VNNI, the choice falls to AVX-VNNI and then to plain AVX2.
Int8Path active_int8_path() {
  const Isa isa = active_isa();
  if (isa >= Isa::avx512 && int8_path_supported(Int8Path::avx512vnni)) return Int8Path::avx512vnni;
  if (isa >= Isa::avx2 && int8_path_supported(Int8Path::avxvnni)) return Int8Path::avxvnni;
  if (isa >= Isa::avx2) return Int8Path::avx2;
  return Int8Path::scalar;
}

void matmul_int8(const float* X, const Weight& W, float* Y, int M, int threads, bool add) {
  detail::matmul_int8_on(Pool::get(), active_int8_path(), X, W, Y, M, threads, add);
}

void quantize_int8_rows(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q, float* a,
                        float* gsum) {
  detail::quantizer_of(active_int8_path())(X, ldx, m, cols, kp, q, a, gsum);
}

namespace detail {

void quantize_rows(const float* X, size_t ldx, int m, int cols, int kp, int8_t* q, float* a,
                   float* gsum) {
  for (int i = 0; i < m; ++i) {
    const float* x = X + static_cast<size_t>(i) * ldx;
    int8_t* qi = q + static_cast<size_t>(i) * kp;
    float top = 0.0f;
    bool finite = true;
    for (int k = 0; k < cols; ++k) {
      const float v = std::fabs(x[k]);
      // The comparison is false for NaN as well as for infinity, so either one marks the row. A
      // NaN also fails v > top and so never becomes the maximum.
      finite = finite && v <= FLT_MAX;
      top = v > top ? v : top;
    }
    // An all-zero row would divide by zero below, so it gets scale 0 and produces zeros. A row
    // with a NaN or infinity gets zero codes and a NaN scale, which turns its whole output row
    // into NaN instead of plausible numbers.
    if (!finite || top == 0.0f) {
      std::memset(qi, 0, static_cast<size_t>(kp));
      a[i] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    } else {
      // The largest magnitude maps to 127. For a row 0.5, -2, 1 the factor is 63.5 and the codes
      // are 32, -127 and 64; a[i] = 2 / 127 takes them back to about 0.504, -2 and 1.008.
      const float inv = 127.0f / top;
      // Adding and taking off 1.5 * 2^23 rounds a float of magnitude below
      // 2^22 to the nearest integer, ties to even: nearbyint without the
      // library call, in a loop the compiler vectorises.  |x * inv| <= 127
      // up to one rounding, so the clamp only guards it.
      constexpr float kRound = 12582912.0f;
      for (int k = 0; k < cols; ++k) {
        // The addition and subtraction must run as written; float reassociation would cancel them
        // and leave only truncation.
        const float r = (x[k] * inv + kRound) - kRound;
        qi[k] = static_cast<int8_t>(static_cast<int>(std::clamp(r, -127.0f, 127.0f)));
      }
      // Kernels read all kp columns, so the tail past cols has to be zero.
      std::memset(qi + cols, 0, static_cast<size_t>(kp - cols));
      a[i] = top / 127.0f;
    }
    if (gsum != nullptr) {
      float* gs = gsum + static_cast<size_t>(i) * (kp / 32);
      for (int g = 0; g < kp / 32; ++g) {
        int32_t s = 0;
        for (int k = 0; k < 32; ++k) s += qi[32 * g + k];
        // The sum is at most 32 * 127 = 4064 in magnitude, so the conversion to float is exact.
        gs[g] = static_cast<float>(s);
      }
    }
  }
}

// The reference every vector kernel must reproduce bit for bit.
void int8_panel__scalar(const PackedInt8& W, int panel, const Int8Rows& X, int m, float* Y,
                        size_t ldy, int n, bool add) {
  const size_t p = static_cast<size_t>(panel);
  for (int i = 0; i < m; ++i) {
    const int8_t* q = X.q + static_cast<size_t>(i) * X.ldq;
    for (int r = 0; r < n; ++r) {
      const size_t j = p * kInt8Panel + static_cast<size_t>(r);
      float y;
      if (W.kind == DType::I8) {
        const size_t quads = static_cast<size_t>(W.kp) / 4;
        const int8_t* d = reinterpret_cast<const int8_t*>(W.data.data()) + p * quads * 64;
        // Each product is at most 127 * 128 = 16256 in magnitude, so an int32 holds about 132,000
        // columns before it could overflow.
        int32_t acc = 0;
        for (size_t k = 0; k < static_cast<size_t>(W.kp); ++k)
          acc += static_cast<int32_t>(q[k]) * d[(k / 4) * 64 + 4 * r + k % 4];
        // The grouping matters: weight scale first, then row scale. Another order can round
        // differently and break bit equality between kernels.
        y = (static_cast<float>(acc) * W.scales[j]) * X.a[i];
      } else {
        const size_t G = static_cast<size_t>(W.groups);
        const float* gs = X.gsum + static_cast<size_t>(i) * X.ldg;
        float acc = 0.0f;
        for (size_t g = 0; g < G; ++g) {
          const uint8_t* blk = W.data.data() + (p * G + g) * 256;
          int32_t dot = 0;
          for (size_t k = 0; k < 32; ++k) {
            const uint8_t byte = blk[(k / 8) * 64 + 4 * r + k % 4];
            const int w = (k / 4) % 2 == 1 ? byte >> 4 : byte & 0x0F;
            dot += w * q[32 * g + k];
          }
          const float* s = &W.scales[(p * G + g) * 32];
          // Each group adds two fused terms, scale times nibble dot and then offset times input
          // sum, in increasing group order. The dot is at most 32 * 15 * 127 = 60960, exact in a
          // float, so all rounding happens in these two steps, and a kernel must keep their order.
          acc = std::fma(s[r], static_cast<float>(dot), acc);
          acc = std::fma(s[16 + r], gs[g], acc);
        }
        y = acc * X.a[i];
      }
      float& out = Y[static_cast<size_t>(i) * ldy + static_cast<size_t>(r)];
      // Without add the old value of Y is not read, so the output may start uninitialised.
      out = add ? out + y : y;
    }
  }
}

namespace {

Int8PanelFn kernel_of(Int8Path path) {
  switch (path) {
    case Int8Path::avx2:
      return int8_panel__avx2;
    case Int8Path::avxvnni:
      return int8_panel__avxvnni;
    case Int8Path::avx512vnni:
      return int8_panel__avx512vnni;
    case Int8Path::scalar:
      break;
  }
  return int8_panel__scalar;
}

// Rows [0, m) of X with panels [p0, p1): per panel, the rows in groups of
// the micro-kernel's height, so the panel stays in L1 while the rows stream.
void rows_on(Int8PanelFn kern, const PackedInt8& W, const Int8Rows& X, int m, float* Y,
             size_t ldy, bool add, int p0, int p1) {
  // This path has a routine that takes the whole range of rows and panels at once. The kernel
  // pointer identifies it, as no path value is passed in.
  if (kern == int8_panel__avx512vnni) {
    int8_block__avx512vnni(W, X, m, Y, ldy, add, p0, p1);
    return;
  }
  for (int p = p0; p < p1; ++p) {
    // The last panel may hold fewer rows, and n keeps the kernel from writing past the end of a Y
    // row.
    const int n = std::min(kInt8Panel, W.rows - p * kInt8Panel);
    for (int i0 = 0; i0 < m; i0 += kInt8MaxRows) {
      // A copy moves its pointers to the row group while the strides stay the same. gsum is null
      // for I8 weights and must not be advanced.
      Int8Rows x = X;
      x.q += static_cast<size_t>(i0) * X.ldq;
      x.a += i0;
      if (x.gsum != nullptr) x.gsum += static_cast<size_t>(i0) * X.ldg;
      kern(W, p, x, std::min(kInt8MaxRows, m - i0),
           Y + static_cast<size_t>(i0) * ldy + static_cast<size_t>(p) * kInt8Panel, ldy, n, add);
    }
  }
}

// The quantized rows of the current product: kept by the driving thread
// and shared read-only by the pool items.
struct QuantScratch {
  // The vectors keep their size between products and only their contents are rewritten, so the
  // values are valid just for the product in progress.
  std::vector<int8_t> q;
  std::vector<float> a, gsum;
};
QuantScratch& quant_scratch() {
  thread_local QuantScratch s;
  return s;
}

}  // namespace

QuantizeFn quantizer_of(Int8Path path) {
  switch (path) {
    case Int8Path::avx2:
    case Int8Path::avxvnni:
      return quantize_rows__avx2;
    case Int8Path::avx512vnni:
      return quantize_rows__avx512;
    case Int8Path::scalar:
      break;
  }
  return quantize_rows;
}

// Frees the buffers of the calling thread alone. The size of q decides for all three vectors, and
// up to 1 MiB is kept to spare the next product an allocation.
void release_int8_rows() {
  constexpr size_t kKeep = size_t{1} << 20;
  QuantScratch& s = quant_scratch();
  if (s.q.capacity() > kKeep) s = QuantScratch();
}

void matmul_int8_on(Pool& pool, Int8Path path, const float* X, const Weight& W, float* Y, int M,
                    int threads, bool add) {
  if (W.int8 == nullptr) throw std::runtime_error("matmul_int8: weight is not packed for int8");
  // Checked before any kernel runs, because an unsupported instruction would end the process
  // instead of raising an error.
  if (!int8_path_supported(path))
    throw std::runtime_error(std::string("int8 path not supported by this CPU: ") +
                             int8_path_name(path));
  const PackedInt8& P = *W.int8;
  if (M <= 0 || P.rows == 0) return;
  // A thread count of zero or less means the pool's own size.
  const int want = threads > 0 ? threads : pool.threads();
  const int K = P.cols, kp = P.kp, N = P.rows;
  const bool q4 = P.kind == DType::Q4;
  QuantScratch& s = quant_scratch();
  const size_t rows = static_cast<size_t>(M);
  if (s.q.size() < rows * kp) s.q.resize(rows * kp);
  if (s.a.size() < rows) s.a.resize(rows);
  if (q4 && s.gsum.size() < rows * P.groups) s.gsum.resize(rows * P.groups);
  // Plain pointers are taken here because the scratch is thread-local: a pool item asking for it
  // would get its own thread's buffers.
  int8_t* q = s.q.data();
  float* a = s.a.data();
  float* gsum = q4 ? s.gsum.data() : nullptr;
  const QuantizeFn quantize = quantizer_of(path);
  // Items cover 64 rows each, so 100 rows make two, the second with 36. This run has to finish
  // before the next one starts, since each panel item reads rows quantized here.
  pool.run(want, (M + kQuantChunk - 1) / kQuantChunk, [&](int, int t) {
    const int i0 = t * kQuantChunk;
    quantize(X + static_cast<size_t>(i0) * K, static_cast<size_t>(K),
             std::min(kQuantChunk, M - i0), K, kp, q + static_cast<size_t>(i0) * kp, a + i0,
             q4 ? gsum + static_cast<size_t>(i0) * P.groups : nullptr);
  });
  const Int8PanelFn kern = kernel_of(path);
  const int row_blocks = (M + kRowBlock - 1) / kRowBlock;
  const int panel_groups = (P.panels + kPanelsPerItem - 1) / kPanelsPerItem;
  // Items form a grid of row blocks by panel groups. With 600 rows and 10 panels there are 3 by 3
  // items, and item 5 is block 1, group 2: rows 256 to 511, panels 8 and 9. Items cover separate
  // parts of Y, so they need no locking.
  pool.run(want, row_blocks * panel_groups, [&](int, int item) {
    const int rb = item / panel_groups, pg = item % panel_groups;
    const int i0 = rb * kRowBlock, i_end = std::min(M, (rb + 1) * kRowBlock);
    Int8Rows x;
    x.q = q + static_cast<size_t>(i0) * kp;
    x.ldq = static_cast<size_t>(kp);
    x.a = a + i0;
    x.gsum = q4 ? gsum + static_cast<size_t>(i0) * P.groups : nullptr;
    x.ldg = static_cast<size_t>(P.groups);
    rows_on(kern, P, x, i_end - i0, Y + static_cast<size_t>(i0) * N, static_cast<size_t>(N), add,
            pg * kPanelsPerItem, std::min(P.panels, (pg + 1) * kPanelsPerItem));
  });
}

}  // namespace detail

// Works on rows that are already quantized and takes no pool, leaving the split to the caller. Q4
// weights need X.gsum filled in. Only p1 is clamped to the panel count.
void int8_rows(const PackedInt8& W, const Int8Rows& X, int m, float* Y, size_t ldy, bool add,
               int p0, int p1) {
  detail::rows_on(detail::kernel_of(active_int8_path()), W, X, m, Y, ldy, add, p0,
                  std::min(p1, W.panels));
}

}  // namespace rt::math

namespace rt {

namespace {

const char* kind_label(const Model& m, DType d) {
  switch (d) {
    case DType::F32: {
      // F32 tensors can come from a BF16 source; one feed-forward tensor is looked up to tell
      // which, and F32 is reported if it is absent.
      const auto it = m.tensors.find("blocks.0.ffn.w1.weight");
      return it != m.tensors.end() && it->second.bf16 ? "BF16" : "F32";
    }
    case DType::F16:
      return "F16";
    case DType::I8:
      return "I8";
    case DType::Q4:
      return "Q4";
  }
  return "?";
}

// The visiting order is fixed, and set_precision depends on it to match packed weights to their
// owners by position.
template <class F>
void each_weight(Model& m, F&& f) {
  for (Block& b : m.blocks) {
    for (Attention& a : b.attns) {
      f(a.qkvg);
      f(a.wo);
    }
    f(b.w1);
    f(b.w2);
    f(b.w3);
  }
}

}  // namespace

void Model::set_precision(const std::string& mode) {
  if (mode == "exact") {
    each_weight(*this, [](Weight& w) { w.int8.reset(); });
    return;
  }
  if (mode != "int8")
    throw std::runtime_error("unknown precision \"" + mode + "\" (expected exact or int8)");
  // Every weight is checked before packing begins, so a model of the wrong type is refused without
  // work or change.
  each_weight(*this, [&](Weight& w) {
    if (w.dtype != DType::I8 && w.dtype != DType::Q4)
      throw std::runtime_error(std::string("int8 precision needs I8 or Q4 weights; this model's "
                                           "are ") +
                               kind_label(*this, w.dtype));
  });
  // The first weight can speak for all of them, because this function sets or clears the packed
  // forms together.
  if (blocks[0].w1.int8 != nullptr) return;  // already packed
  // All packed before any is set, so a failure leaves the model as it was.
  std::vector<std::shared_ptr<const math::PackedInt8>> packs;
  each_weight(*this, [&](Weight& w) { packs.push_back(math::pack_int8(w)); });
  size_t i = 0;
  // This walk repeats the order of the packing walk, so packs[i] belongs to the weight being
  // visited.
  each_weight(*this, [&](Weight& w) { w.int8 = std::move(packs[i++]); });
}

}  // namespace rt
