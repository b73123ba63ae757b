#include "rt/blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "common/hugepages.h"
#include "rt/attention.h"
#include "rt/int8.h"
#include "rt/kernels.h"
#include "rt/math.h"
#include "rt/pool.h"
#include "rt/registry.h"
#include "rt/rowops.h"
#include "rt/stages.h"

namespace rt::detail {

namespace {

constexpr size_t kW = kWidth;
constexpr size_t kP = kQkvgRows;  // projection row: q | k | v | g
constexpr int kNormChunk = 16;    // rows per pool item of a row normalisation
constexpr int kParallelRows = 256;
// Below this many slots a whole attention or activation pass is a few
// microseconds: handing it to a second thread costs more than it saves.
constexpr int kSmallPass = 64;

// Rows per pool item of an F32 product split by rows, and weight rows per item
// when it is split by columns.  Every element of a product is one fused
// multiply-add chain whatever the split, so the split never changes bits.
constexpr int kProductRows = 128;
constexpr int kProductCols = 128;

// From this many slots on, a quantized weight is dequantized whole before
// its product (once per block, whatever the slot count) and the product
// takes the fused row-chunk passes of F32 weights.  Below it the per-tile
// dequantization of matmul_w, which never writes the whole weight, is
// cheaper.
constexpr int kDenseRows = 1024;
constexpr int kDenseSlots = 3;  // weights dequantized at once: w1, w3, w2

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Per-thread-slot attention scratch, sized once per call for the largest
// segment so that no pool item allocates.
struct Scratch {
  std::vector<float> kt;   // 512 rows (head-major) of ldk keys: keys transposed
  std::vector<float> val;  // keys x 512
  std::vector<float> q;    // 64 x 512 normalised, scaled queries
  std::vector<float> s;    // 64 x ldk scores, then softmax weights
  std::vector<float> o;    // 64 x 512 attended values
  float sums[kWorkQueries];
};

class Runner {
 public:
  Runner(const Model& model, Prepared& p, Output& out, int threads)
      : model_(model),
        p_(p),
        out_(out),
        pool_(Pool::get()),
        ak_(attn_kernels()),
        n_(static_cast<size_t>(p.B) * static_cast<size_t>(p.S)) {
    want_ = threads > 0 ? threads : pool_.threads();
    vaduz::resize_huge(xn_, n_ * kW);
    vaduz::resize_huge(proj_, n_ * kP);
    vaduz::resize_huge(attn_, n_ * kW);
    vaduz::resize_huge(ffb_, n_ * kFfnHidden);
    size_t max_keys = 1;
    for (int a = 0; a < kAttnKinds; ++a) {
      for (const Work& w : p_.work[a]) {
        const Groups& g = p_.groups[a][w.sequence];
        max_keys = std::max(
            max_keys, static_cast<size_t>(g.key_offsets[w.segment + 1] - g.key_offsets[w.segment]));
      }
    }
    const size_t ldk = round_up(max_keys, kKeyLanes);
    const int slots = std::min(want_, pool_.threads());
    scratch_.resize(static_cast<size_t>(slots));
    quant_.resize(static_cast<size_t>(slots));
    for (Scratch& s : scratch_) {
      s.kt.resize(kW * ldk);
      s.val.resize(max_keys * kW);
      s.q.resize(kWorkQueries * kW);
      s.s.resize(kWorkQueries * ldk);
      s.o.resize(kWorkQueries * kW);
    }
  }

  void run(bool capture, bool decode_text, bool target_features) {
    for (int i = 0; i < kBlocks; ++i) {
      const Block& blk = model_.blocks[i];
      for (int a = 0; a < kAttnKinds; ++a) attention(blk, a);
      feed_forward(blk);
      if (capture && i == 0) out_.first_block_states = p_.hidden;
    }
    decode(decode_text, target_features);
  }

 private:
  int rows() const { return static_cast<int>(n_); }

  // xn = RMSNorm(hidden) * g for every slot.
  void norm_rows(const float* g) {
    const StageTimer timer(Stage::norm);
    const int n = rows();
    if (n < kParallelRows) {
      ak_.rms_norm(p_.hidden.data(), kW, g, xn_.data(), kW, n, kWidth);
      return;
    }
    const int items = (n + kNormChunk - 1) / kNormChunk;
    pool_.run(want_, items, [&](int, int t) {
      const int r0 = t * kNormChunk;
      const size_t off = static_cast<size_t>(r0) * kW;
      ak_.rms_norm(p_.hidden.data() + off, kW, g, xn_.data() + off, kW,
                    std::min(kNormChunk, n - r0), kWidth);
    });
  }

  // Y = X * W^T (beta 0) or Y += X * W^T (beta 1) for all slots.  F32
  // weights are split over every pool thread here; the quantized kinds are
  // split by matmul_w itself unless they are dequantized whole first.
  void product(const float* X, const Weight& W, float* Y, float beta) {
    const int M = rows();
    if (W.dtype != DType::F32 && by_rows(W)) {
      const Weight& D = dense(W, 0);
      if (beta == 0.0f) {
        product(X, D, Y, 0.0f);
      } else {
        // A quantized product is added after it is summed, not summed onto
        // Y: the order matmul_w gives, kept so the bits do not depend on
        // the path.
        vaduz::resize_huge(prod_, n_ * static_cast<size_t>(W.rows));
        product(X, D, prod_.data(), 0.0f);
        add_rows(Y, 0, M, W.rows);
      }
      return;
    }
    if (W.dtype == DType::F32) {
      const int K = W.cols, N = W.rows;
      if (M >= kParallelRows) {
        const int items = (M + kProductRows - 1) / kProductRows;
        pool_.run(want_, items, [&](int, int t) {
          const int r0 = t * kProductRows;
          math::gemm_nt(X + static_cast<size_t>(r0) * K, W.f32, Y + static_cast<size_t>(r0) * N,
                        std::min(kProductRows, M - r0), N, K, K, K, N, beta);
        });
      } else {
        const int items = (N + kProductCols - 1) / kProductCols;
        pool_.run(want_, items, [&](int, int t) {
          const int c0 = t * kProductCols;
          math::gemm_nt(X, W.f32 + static_cast<size_t>(c0) * K, Y + c0, M,
                        std::min(kProductCols, N - c0), K, K, K, N, beta);
        });
      }
      return;
    }
    // Integer products add each finished output to Y themselves: the same
    // sum as adding the stored product afterwards.
    if (W.int8 != nullptr) {
      if (int8_by_rows(W)) {
        by_row_chunks([&](int slot, int r0, int m) {
          int8_chunk(slot, X, W, Y, beta != 0.0f, r0, m, W.dtype == DType::Q4);
        }, int8_rows_per_item());
      } else {
        math::matmul_int8(X, W, Y, M, want_, beta != 0.0f);
      }
      return;
    }
    // Other quantized weights: matmul_w.  An output projection goes into
    // the product scratch and is then added.
    if (beta == 0.0f) {
      math::matmul_w(X, W, Y, M, want_);
      return;
    }
    vaduz::resize_huge(prod_, n_ * static_cast<size_t>(W.rows));
    math::matmul_w(X, W, prod_.data(), M, want_);
    add_rows(Y, 0, M, W.rows);
  }

  // Whether an int8 product over every slot is split by rows, with the
  // row-wise passes around it inside its pool items; fewer rows split the
  // weight's columns instead (matmul_int8).
  bool int8_by_rows(const Weight& W) const { return W.int8 != nullptr && rows() >= kParallelRows; }

  // Rows [r0, r0 + m) of X (W.cols wide) quantized into the buffer of pool
  // slot `slot`, with the group sums when `sums` (a Q4 weight reads them).
  math::Int8Rows quantize_chunk(int slot, const float* X, const math::PackedInt8& W, int r0, int m,
                                bool sums) {
    QuantRows& b = quant_[static_cast<size_t>(slot)];
    const size_t kp = static_cast<size_t>(W.kp), rows = static_cast<size_t>(m);
    if (b.q.size() < rows * kp) b.q.resize(rows * kp);
    if (b.a.size() < rows) b.a.resize(rows);
    if (sums && b.gsum.size() < rows * (kp / 32)) b.gsum.resize(rows * (kp / 32));
    math::quantize_int8_rows(X + static_cast<size_t>(r0) * W.cols, static_cast<size_t>(W.cols), m,
                             W.cols, W.kp, b.q.data(), b.a.data(), sums ? b.gsum.data() : nullptr);
    math::Int8Rows x;
    x.q = b.q.data();
    x.ldq = kp;
    x.a = b.a.data();
    x.gsum = sums ? b.gsum.data() : nullptr;
    x.ldg = kp / 32;
    return x;
  }

  // Y rows [r0, r0 + m) = (Y +) X rows * W^T for an int8 weight, on the
  // calling pool item.
  void int8_chunk(int slot, const float* X, const Weight& W, float* Y, bool add, int r0, int m,
                  bool sums) {
    const math::Int8Rows x = quantize_chunk(slot, X, *W.int8, r0, m, sums);
    math::int8_rows(*W.int8, x, m, Y + static_cast<size_t>(r0) * W.rows,
                    static_cast<size_t>(W.rows), add, 0, W.int8->panels);
  }

  // Y rows [r0, r0 + m) += the same rows of the product scratch (N wide).
  void add_rows(float* Y, int r0, int m, int N) {
    const size_t begin = static_cast<size_t>(r0) * N, end = begin + static_cast<size_t>(m) * N;
    for (size_t i = begin; i < end; ++i) Y[i] += prod_[i];
  }

  // Whether a product over every slot with W is split by rows: then the
  // row-wise passes around it can run inside its pool items.
  // (Never for int8 products: they are not dequantized.)
  bool by_rows(const Weight& W) const {
    if (W.int8 != nullptr) return false;
    return rows() >= kParallelRows && (W.dtype == DType::F32 || rows() >= kDenseRows);
  }

  // W as F32: itself, or dequantized whole into buffer `slot` with the
  // dequantizers matmul_w uses, so every float is the one it would read.
  const Weight& dense(const Weight& W, int slot) {
    if (W.dtype == DType::F32) return W;
    std::vector<float>& buf = dense_buf_[static_cast<size_t>(slot)];
    const size_t K = static_cast<size_t>(W.cols);
    vaduz::resize_huge(buf, static_cast<size_t>(W.rows) * K);
    const math::KernelTable& kern = math::active_table();
    constexpr int kRowsPerItem = 64;
    pool_.run(want_, (W.rows + kRowsPerItem - 1) / kRowsPerItem, [&](int, int t) {
      const int r0 = t * kRowsPerItem;
      math::detail::dequant(kern, W, r0, std::min(kRowsPerItem, W.rows - r0), buf.data() + r0 * K);
    });
    Weight& d = dense_w_[static_cast<size_t>(slot)];
    d.dtype = DType::F32;
    d.f32 = buf.data();
    d.rows = W.rows;
    d.cols = W.cols;
    return d;
  }

  // Rows [r0, r0 + m) of xn = RMSNorm(hidden) * g.
  void norm_chunk(const float* g, int r0, int m) {
    const size_t off = static_cast<size_t>(r0) * kW;
    for (int i = 0; i < m; i += kNormChunk) {
      ak_.rms_norm(p_.hidden.data() + off + static_cast<size_t>(i) * kW, kW, g,
                   xn_.data() + off + static_cast<size_t>(i) * kW, kW, std::min(kNormChunk, m - i),
                   kWidth);
    }
  }

  // The key heads of projection rows [r0, r0 + m), normalised in place.
  void key_norm_chunk(const Attention& at, int r0, int m) {
    for (int i0 = 0; i0 < m; i0 += kNormChunk) {
      const int cnt = std::min(kNormChunk, m - i0);
      float* k[kNormChunk];
      for (int i = 0; i < cnt; ++i)
        k[i] = proj_.data() + static_cast<size_t>(r0 + i0 + i) * kP + kW;
      ak_.rms_norm_heads(k, k, cnt, at.k_norm);
    }
  }

  // Y rows [r0, r0 + m) = X rows * W^T (+ Y rows for beta 1), F32 weights.
  void product_chunk(const float* X, const Weight& W, float* Y, float beta, int r0, int m) {
    const int K = W.cols, N = W.rows;
    math::gemm_nt(X + static_cast<size_t>(r0) * K, W.f32, Y + static_cast<size_t>(r0) * N, m, N,
                  K, K, K, N, beta);
  }

  // Runs body(pool slot, r0, m) over every slot in row chunks of `chunk`
  // rows on all pool threads: one handoff for a chain of row-wise passes.
  template <class F>
  void by_row_chunks(F&& body, int chunk = kProductRows) {
    const int M = rows();
    pool_.run(want_, (M + chunk - 1) / chunk, [&](int slot, int t) {
      const int r0 = t * chunk;
      body(slot, r0, std::min(chunk, M - r0));
    });
  }

  // Rows per item of an int8 row-chunk pass: at most kProductRows, and as
  // many items as a multiple of the threads, so none waits for another's
  // last item (each row's result is the same whatever the chunk).
  int int8_rows_per_item() const {
    const int M = rows(), threads = std::max(1, std::min(want_, pool_.threads()));
    const int items = ((M + kProductRows - 1) / kProductRows + threads - 1) / threads * threads;
    return std::max(8, ((M + items - 1) / items + 7) / 8 * 8);
  }

  void attention(const Block& blk, int a) {
    const Attention& at = blk.attns[a];
    const int n = rows();
    if (by_rows(at.qkvg)) {
      // Normalisation, projection and key normalisation of a row chunk in
      // one pool item, while the chunk is in cache.  Each is row-wise, so
      // the bits are those of the separate passes.
      const StageTimer timer(Stage::qkvg);
      const Weight& qkvg = dense(at.qkvg, 0);
      by_row_chunks([&](int, int r0, int m) {
        norm_chunk(blk.norms[a], r0, m);
        product_chunk(xn_.data(), qkvg, proj_.data(), 0.0f, r0, m);
        key_norm_chunk(at, r0, m);
      });
    } else if (int8_by_rows(at.qkvg)) {
      const StageTimer timer(Stage::qkvg);
      by_row_chunks([&](int slot, int r0, int m) {
        norm_chunk(blk.norms[a], r0, m);
        int8_chunk(slot, xn_.data(), at.qkvg, proj_.data(), false, r0, m,
                   at.qkvg.dtype == DType::Q4);
        key_norm_chunk(at, r0, m);
      }, int8_rows_per_item());
    } else {
      norm_rows(blk.norms[a]);
      {
        const StageTimer timer(Stage::qkvg);
        product(xn_.data(), at.qkvg, proj_.data(), 0.0f);
      }
      const StageTimer timer(Stage::norm);
      pool_.run(want_, (n + kNormChunk - 1) / kNormChunk, [&](int, int t) {
        key_norm_chunk(at, t * kNormChunk, std::min(kNormChunk, n - t * kNormChunk));
      });
    }
    {
      const StageTimer timer(Stage::attend);
      std::fill(attn_.begin(), attn_.end(), 0.0f);
      const std::vector<Work>& work = p_.work[a];
      pool_.run(n < kSmallPass ? 1 : want_, static_cast<int>(work.size()),
                [&](int slot, int item) { attend(at, a, work[item], scratch_[slot]); });
    }
    const StageTimer timer(Stage::out_proj);
    product(attn_.data(), at.wo, p_.hidden.data(), 1.0f);
  }

  void attend(const Attention& at, int a, const Work& w, Scratch& sc) {
    const Groups& g = p_.groups[a][w.sequence];
    const size_t base = static_cast<size_t>(w.sequence) * static_cast<size_t>(p_.S);
    const int32_t* keys = g.keys.data() + g.key_offsets[w.segment];
    const int n = g.key_offsets[w.segment + 1] - g.key_offsets[w.segment];
    const int32_t* queries = g.queries.data() + g.query_offsets[w.segment] + w.first;
    const int m = w.last - w.first;
    const size_t ldk = round_up(static_cast<size_t>(n), kKeyLanes);

    // Keys transposed (one row of ldk per key column) and values as rows.
    float* kt = sc.kt.data();
    const float* seq = proj_.data() + base * kP;
    ak_.transpose_keys(seq + kW, kP, keys, n, ldk, kt);
    for (int u = 0; u < n; ++u) {
      const float* src = seq + static_cast<size_t>(keys[u]) * kP;
      std::memcpy(sc.val.data() + static_cast<size_t>(u) * kW, src + 2 * kW, kW * sizeof(float));
    }

    float c_h[kHeads];
    for (int h = 0; h < kHeads; ++h) c_h[h] = (at.head_scale[h] * w.log_keys) * (1.0f / 64.0f);
    const float* src[kWorkQueries];
    float* dst[kWorkQueries];
    for (int v = 0; v < m; ++v) {
      src[v] = proj_.data() + (base + static_cast<size_t>(queries[v])) * kP;
      dst[v] = sc.q.data() + static_cast<size_t>(v) * kW;
    }
    ak_.rms_norm_heads(src, dst, m, at.q_norm);
    for (int v = 0; v < m; ++v) {
      float* q = dst[v];
      for (int h = 0; h < kHeads; ++h) {
        for (int d = 0; d < kHeadDim; ++d) q[h * kHeadDim + d] *= c_h[h];
      }
    }

    for (int h = 0; h < kHeads; ++h) {
      const size_t hd = static_cast<size_t>(h) * kHeadDim;
      ak_.scores(sc.q.data() + hd, kW, m, kt + hd * ldk, ldk, sc.s.data());
      ak_.softmax(sc.s.data(), ldk, m, n, sc.sums);
      ak_.attend(sc.s.data(), ldk, m, n, sc.val.data() + hd, kW, sc.sums, sc.o.data() + hd, kW);
    }

    for (int v = 0; v < m; ++v) {
      const size_t slot = base + static_cast<size_t>(queries[v]);
      ak_.gate(sc.o.data() + static_cast<size_t>(v) * kW, proj_.data() + slot * kP + 3 * kW,
               attn_.data() + slot * kW, kW);
    }
  }

  void feed_forward(const Block& blk) {
    float* A = proj_.data();  // the projections are dead until the next block
    if (by_rows(blk.w1) && by_rows(blk.w2) && by_rows(blk.w3)) {
      // A row chunk goes through the whole feed-forward in one pool item:
      // every pass is row-wise, so the bits are those of the separate passes.
      const StageTimer timer(Stage::ffn_in);
      const Weight &w1 = dense(blk.w1, 0), &w3 = dense(blk.w3, 1), &w2 = dense(blk.w2, 2);
      const bool added = blk.w2.dtype != DType::F32;  // see product()
      if (added) vaduz::resize_huge(prod_, n_ * static_cast<size_t>(w2.rows));
      by_row_chunks([&](int, int r0, int m) {
        norm_chunk(blk.norm_ffn, r0, m);
        product_chunk(xn_.data(), w1, A, 0.0f, r0, m);
        product_chunk(xn_.data(), w3, ffb_.data(), 0.0f, r0, m);
        for (int r = r0; r < r0 + m; ++r) {
          const size_t off = static_cast<size_t>(r) * kFfnHidden;
          ak_.silu_mul(A + off, ffb_.data() + off, kFfnHidden);
        }
        if (added) {
          product_chunk(A, w2, prod_.data(), 0.0f, r0, m);
          add_rows(p_.hidden.data(), r0, m, w2.rows);
        } else {
          product_chunk(A, w2, p_.hidden.data(), 1.0f, r0, m);
        }
      });
      return;
    }
    if (int8_by_rows(blk.w1) && int8_by_rows(blk.w2) && int8_by_rows(blk.w3)) {
      // As above with integer products; w1 and w3 read the same quantized
      // rows when their packed widths agree (the quantized rows depend on
      // nothing else).
      const StageTimer timer(Stage::ffn_in);
      const math::PackedInt8 &p1 = *blk.w1.int8, &p3 = *blk.w3.int8;
      const bool share = p1.cols == p3.cols && p1.kp == p3.kp;
      const bool sums1 = blk.w1.dtype == DType::Q4, sums3 = blk.w3.dtype == DType::Q4;
      by_row_chunks([&](int slot, int r0, int m) {
        norm_chunk(blk.norm_ffn, r0, m);
        const size_t o = static_cast<size_t>(r0) * kFfnHidden;
        const math::Int8Rows x =
            quantize_chunk(slot, xn_.data(), p1, r0, m, sums1 || (share && sums3));
        math::int8_rows(p1, x, m, A + o, kFfnHidden, false, 0, p1.panels);
        if (share) {
          math::int8_rows(p3, x, m, ffb_.data() + o, kFfnHidden, false, 0, p3.panels);
        } else {
          int8_chunk(slot, xn_.data(), blk.w3, ffb_.data(), false, r0, m, sums3);
        }
        for (int r = r0; r < r0 + m; ++r) {
          const size_t off = static_cast<size_t>(r) * kFfnHidden;
          ak_.silu_mul(A + off, ffb_.data() + off, kFfnHidden);
        }
        int8_chunk(slot, A, blk.w2, p_.hidden.data(), true, r0, m, blk.w2.dtype == DType::Q4);
      }, int8_rows_per_item());
      return;
    }
    norm_rows(blk.norm_ffn);
    {
      const StageTimer timer(Stage::ffn_in);
      product(xn_.data(), blk.w1, A, 0.0f);
      product(xn_.data(), blk.w3, ffb_.data(), 0.0f);
    }
    {
      const StageTimer timer(Stage::ffn_act);
      const int n = rows();
      pool_.run(n < kSmallPass ? 1 : want_, (n + kNormChunk - 1) / kNormChunk, [&](int, int t) {
        for (int r = t * kNormChunk; r < std::min(n, (t + 1) * kNormChunk); ++r) {
          const size_t off = static_cast<size_t>(r) * kFfnHidden;
          ak_.silu_mul(A + off, ffb_.data() + off, kFfnHidden);
        }
      });
    }
    const StageTimer timer(Stage::ffn_out);
    product(A, blk.w2, p_.hidden.data(), 1.0f);
  }

  void decode(bool decode_text, bool target_features) {
    norm_rows(model_.norm_out);
    const StageTimer timer(Stage::decode);
    const int n = rows();
    out_.predictions.resize(n_);
    math::matmul(xn_.data(), model_.dec_number, out_.predictions.data(), n);
    if (decode_text) {
      out_.text_predictions.assign(n_ * kTextDim, 0.0f);
      std::vector<size_t> masked;
      for (size_t i = 0; i < n_; ++i) {
        if (out_.is_masked[i] != 0) masked.push_back(i);
      }
      if (!masked.empty()) {
        // Only masked slots are decoded; a row's result does not depend on
        // which other rows share the product.
        std::vector<float> x(masked.size() * kW), y(masked.size() * kTextDim);
        for (size_t r = 0; r < masked.size(); ++r) {
          std::memcpy(x.data() + r * kW, xn_.data() + masked[r] * kW, kW * sizeof(float));
        }
        math::matmul(x.data(), model_.dec_text, y.data(), static_cast<int>(masked.size()));
        for (size_t r = 0; r < masked.size(); ++r) {
          std::memcpy(out_.text_predictions.data() + masked[r] * kTextDim, y.data() + r * kTextDim,
                      kTextDim * sizeof(float));
        }
      }
    }
    if (target_features) {
      out_.target_features.assign(static_cast<size_t>(p_.B) * kW, 0.0f);
      for (size_t i = 0; i < n_; ++i) {
        if (out_.is_masked[i] == 0) continue;
        float* t = out_.target_features.data() + (i / static_cast<size_t>(p_.S)) * kW;
        const float* x = xn_.data() + i * kW;
        for (size_t d = 0; d < kW; ++d) t[d] += x[d];
      }
    }
  }

  const Model& model_;
  Prepared& p_;
  Output& out_;
  Pool& pool_;
  const AttnKernels& ak_;
  const size_t n_;
  int want_ = 1;
  std::vector<float> xn_, proj_, attn_, ffb_, prod_;
  std::array<std::vector<float>, kDenseSlots> dense_buf_;
  std::array<Weight, kDenseSlots> dense_w_;
  std::vector<Scratch> scratch_;
  // Per pool slot: the quantized rows of the chunk an int8 item works on.
  struct QuantRows {
    std::vector<int8_t> q;
    std::vector<float> a, gsum;
  };
  std::vector<QuantRows> quant_;
};

}  // namespace

void run_blocks_cpu(const Model& model, Prepared& prepared, Output& out, int threads,
                    bool capture_activations, bool decode_text, bool target_features) {
  // The quantized products' packed rows are working memory of this pass too.
  struct Release {
    ~Release() {
      math::detail::release_packed_rows();
      math::detail::release_int8_rows();
    }
  } release;
  Runner r(model, prepared, out, threads);
  r.run(capture_activations, decode_text, target_features);
}

}  // namespace rt::detail
