/*
 * Runs the model in plain double-precision loops, so that its results can be compared with the
 * runtime's, and builds the small batches such comparisons need. The pass encodes each slot into a
 * 512-wide row, groups the slots of each sequence into attention segments, then sends the rows
 * through twelve blocks and the output heads. Each block adds column, tuple and neighbour
 * attention and then a feed-forward step to the same hidden array h, so the order of these steps
 * matters. Weights are decoded from the tensor map at the point of use, and a missing name throws.
 */
#include "reference_forward.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace vaduz_test {

namespace {

// W must equal kHeads * kHd (8 * 64 = 512), because head hh of a row is taken as the 64 values
// starting at hh * kHd.
constexpr int W = 512;
constexpr int kHeads = 8;
constexpr int kHd = 64;
constexpr int kText = 384;
// Added under the square root so that an all-zero row gives a finite factor (1 / sqrt(1e-6) =
// 1000) and stays zero instead of turning into NaN.
constexpr double kEps = 1e-6;
// The position in this list is the cell's sem_types code, so the order must stay in step with the
// batch format.
const char* const kTypes[4] = {"number", "text", "datetime", "boolean"};
// In the order of the array that segments() returns: index 0 is col, 1 is feat, 2 is nbr.
const char* const kKinds[3] = {"col", "feat", "nbr"};

const rt::Tensor& tensor(const rt::Model& m, const std::string& name) {
  auto it = m.tensors.find(name);
  if (it == m.tensors.end()) throw std::runtime_error("reference: no tensor " + name);
  return it->second;
}

// Widens an IEEE half exactly. With e = 0 there is no implied leading bit, so 0x0001 is 2^-24;
// otherwise the 1024 restores that bit, so 0x3C00 (e = 15, mant = 0) gives 1024 * 2^-10 = 1.
double half_value(uint16_t h) {
  const int sign = (h & 0x8000) ? -1 : 1;
  const int e = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  if (e == 0) return sign * std::ldexp(static_cast<double>(mant), -24);
  if (e == 31) return mant ? NAN : sign * INFINITY;
  return sign * std::ldexp(static_cast<double>(1024 + mant), e - 25);
}

// A weight as doubles, stored transposed (t[k * rows + j] = W[j][k]) so that
// the products below run over contiguous outputs.
struct Mat {
  int rows = 0, cols = 0;
  std::vector<double> t;
};

// Expands a stored weight of any of the four kinds into a Mat. The stored data is row-major and
// set() transposes it; a one-dimensional tensor becomes a single column.
Mat decode(const rt::Tensor& x) {
  Mat m;
  m.rows = static_cast<int>(x.shape.at(0));
  m.cols = x.shape.size() > 1 ? static_cast<int>(x.shape[1]) : 1;
  const size_t R = m.rows, C = m.cols;
  m.t.assign(R * C, 0.0);
  auto set = [&](size_t j, size_t k, double v) { m.t[k * R + j] = v; };
  for (size_t j = 0; j < R; ++j) {
    switch (x.dtype) {
      case rt::DType::F32:
        for (size_t k = 0; k < C; ++k) set(j, k, x.f32[j * C + k]);
        break;
      case rt::DType::F16:
        for (size_t k = 0; k < C; ++k) {
          uint16_t h;
          // Copied rather than read through a cast pointer, since the raw bytes carry no alignment
          // or type guarantee for a 16-bit read.
          std::memcpy(&h, x.raw.data() + 2 * (j * C + k), 2);
          set(j, k, half_value(h));
        }
        break;
      // One float scale per row and no offset, so a stored 0 decodes to exactly 0.
      case rt::DType::I8: {
        float s;
        std::memcpy(&s, x.scale.data() + 4 * j, 4);
        for (size_t k = 0; k < C; ++k) {
          set(j, k, static_cast<double>(static_cast<int8_t>(x.raw[j * C + k])) * s);
        }
        break;
      }
      // Two codes share a byte, the even column in the low half, and each run of 32 columns has
      // its own half-precision scale and offset, in that order. Column 37 is the high half of the
      // row's byte 18 and belongs to group 1, whose scale is at bytes 4-5 and offset at bytes 6-7
      // of the row's scales. The column count must be a multiple of 32.
      case rt::DType::Q4: {
        for (size_t k = 0; k < C; ++k) {
          const uint8_t byte = x.raw[j * (C / 2) + k / 2];
          const int q = (k % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
          const size_t g = k / 32;
          uint16_t hs, hm;
          std::memcpy(&hs, x.scale.data() + j * (C / 32) * 4 + 4 * g, 2);
          std::memcpy(&hm, x.scale.data() + j * (C / 32) * 4 + 4 * g + 2, 2);
          set(j, k, q * half_value(hs) + half_value(hm));
        }
        break;
      }
    }
  }
  return m;
}

// Reads the f32 array without checking dtype, so it suits only tensors held there, such as biases
// and norm scales.
std::vector<double> vec(const rt::Model& m, const std::string& name) {
  const rt::Tensor& x = tensor(m, name);
  return std::vector<double>(x.f32.begin(), x.f32.end());
}

// y (n x rows) = x (n x cols) * W^T (+ bias).  Rows with skip[i] set are
// left zero (see the block loop).
std::vector<double> apply(const std::vector<double>& x, size_t n, const Mat& w,
                          const std::vector<double>* bias = nullptr,
                          const std::vector<bool>* skip = nullptr) {
  const size_t R = w.rows, C = w.cols;
  std::vector<double> y(n * R, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (skip != nullptr && (*skip)[i]) continue;
    double* yi = y.data() + i * R;
    for (size_t k = 0; k < C; ++k) {
      const double a = x[i * C + k];
      const double* wk = w.t.data() + k * R;
      for (size_t j = 0; j < R; ++j) yi[j] += a * wk[j];
    }
    if (bias != nullptr) {
      for (size_t j = 0; j < R; ++j) yi[j] += (*bias)[j];
    }
  }
  return y;
}

// Normalizes to unit root mean square, then applies the learned scale g. The sum is finished
// before the first write and y[i] needs only x[i], so x and y may be the same array; the key
// normalization relies on that.
void rms(const double* x, const std::vector<double>& g, double* y, int n) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  const double r = 1.0 / std::sqrt(ss / n + kEps);
  for (int i = 0; i < n; ++i) y[i] = x[i] * r * g[i];
}

std::vector<double> rms_rows(const std::vector<double>& h, size_t n, const std::vector<double>& g) {
  std::vector<double> y(n * W);
  for (size_t i = 0; i < n; ++i) rms(h.data() + i * W, g, y.data() + i * W, W);
  return y;
}

// The key count as the model sees it: rounded to bfloat16 precision.
double bf16_count(size_t k) {
  float f = static_cast<float>(k);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  // Rounds to nearest with ties to even: the carry reaches bit 16 if the dropped half is above
  // 0x8000, or equal to it while the lowest kept bit is 1. So 257 becomes 256, while 259 becomes
  // 260.
  u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000u;
  std::memcpy(&f, &u, 4);
  return f;
}

// Each slot in q attends to all slots in k. Both hold positions within one sequence, so the caller
// adds bi * S to reach the batch arrays.
struct Segment {
  std::vector<int> q, k;
};

// Segments of one sequence (positions are batch slots within the sequence).
std::array<std::vector<Segment>, 3> segments(const rt::Batch& b, size_t base, int32_t cap) {
  std::array<std::vector<Segment>, 3> out;
  const int S = b.S;
  auto live = [&](int s) { return b.is_padding[base + s] == 0; };
  auto parent = [&](int s, int slot) { return b.parent_ids[(base + s) * 5 + slot]; };
  auto node = [&](int s) { return b.node_ids[base + s]; };
  auto cells_of = [&](int64_t n) {
    std::vector<int> r;
    for (int s = 0; s < S; ++s)
      if (live(s) && node(s) == n) r.push_back(s);
    return r;
  };

  // Columns are keyed by table as well, so equal column ids in different tables stay apart. Tuples
  // are keyed by the node and its five parents, in slot order.
  std::map<std::pair<int64_t, int64_t>, std::vector<int>> cols;
  std::map<std::array<int64_t, 6>, std::vector<int>> tuples;
  for (int s = 0; s < S; ++s) {
    if (!live(s)) continue;
    cols[{b.column_ids[base + s], b.table_ids[base + s]}].push_back(s);
    std::array<int64_t, 6> t{node(s)};
    for (int j = 0; j < 5; ++j) t[1 + j] = parent(s, j);
    tuples[t].push_back(s);
  }
  for (const auto& [key, members] : cols) {
    Segment g{members, members};
    // The cap shortens the keys but not the queries, keeping the lowest positions: members 0, 2, 5
    // with cap 2 give three queries over keys 0 and 2.
    if (cap > 0 && static_cast<int>(members.size()) > cap) g.k.resize(cap);
    out[0].push_back(g);
  }
  for (const auto& [t, members] : tuples) {
    Segment g{members, cells_of(t[0])};
    std::vector<int64_t> taken;
    for (int j = 0; j < 5; ++j) {
      const int64_t p = t[1 + j];
      // Skips empty parent slots, the node itself and repeated parents, since a second copy of a
      // key would gain softmax weight and raise the key count. For node 2 with parents 1, 1, 2,
      // -1, -1 the keys are node 2's cells, then node 1's cells once.
      if (p < 0 || p == t[0] || std::count(taken.begin(), taken.end(), p)) continue;
      taken.push_back(p);
      for (int s : cells_of(p)) g.k.push_back(s);
    }
    out[1].push_back(g);
  }
  std::vector<int64_t> nodes;
  for (int s = 0; s < S; ++s)
    if (live(s) && std::count(nodes.begin(), nodes.end(), node(s)) == 0) nodes.push_back(node(s));
  // The reverse direction: a node's cells attend to the cells that name it as a parent. A cell
  // naming it in two slots is pushed twice and counts twice.
  for (int64_t n : nodes) {
    Segment g{cells_of(n), {}};
    for (int s = 0; s < S; ++s) {
      if (!live(s)) continue;
      for (int j = 0; j < 5; ++j)
        if (parent(s, j) >= 0 && parent(s, j) == n) g.k.push_back(s);
    }
    // A node without children gets no segment, so its attention output stays zero. This also keeps
    // key lists non-empty, which the maximum over scores requires; the other two kinds always
    // include a member's own cells or column.
    if (!g.k.empty()) out[2].push_back(g);
  }
  return out;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

RefResult reference_forward(const rt::Model& m, const rt::Batch& b, int32_t cap) {
  const size_t B = b.B, S = b.S, N = B * S;
  RefResult r;

  // Input encoding.
  std::vector<double> h(N * W, 0.0);
  {
    std::vector<double> x(N * kText);
    for (size_t i = 0; i < N * kText; ++i) x[i] = b.column_name_embeddings[i];
    Mat wc = decode(tensor(m, "enc_dict.col_name.weight"));
    std::vector<double> bc = vec(m, "enc_dict.col_name.bias");
    std::vector<double> e = apply(x, N, wc, &bc);
    std::vector<double> g = vec(m, "norm_dict.col_name.scale");
    // Padding rows are left at the zeros h started with, although e holds a projection for them.
    for (size_t i = 0; i < N; ++i)
      if (b.is_padding[i] == 0) rms(e.data() + i * W, g, h.data() + i * W, W);
    for (int t = 0; t < 4; ++t) {
      const std::string ty = kTypes[t];
      Mat wt = decode(tensor(m, "enc_dict." + ty + ".weight"));
      std::vector<double> bt = vec(m, "enc_dict." + ty + ".bias");
      std::vector<double> in;
      if (t == 1) {
        in.assign(b.text_embeddings.begin(), b.text_embeddings.end());
      } else {
        const std::vector<float>& src = t == 0   ? b.number_values
                                        : t == 2 ? b.datetime_values
                                                 : b.boolean_values;
        // NaN marks a value that is not there. Rows of other types are encoded from this 0 too,
        // but the type test below drops them.
        for (float v : src) in.push_back(std::isnan(v) ? 0.0 : v);
      }
      std::vector<double> et = apply(in, N, wt, &bt);
      std::vector<double> gt = vec(m, "norm_dict." + ty + ".scale");
      std::vector<double> mask = vec(m, "mask_emb." + ty);
      std::vector<double> tmp(W);
      for (size_t i = 0; i < N; ++i) {
        if (b.is_padding[i] != 0 || b.sem_types[i] != t) continue;
        // A masked cell gets the learned mask vector, not normalized, in place of its value, so
        // the value cannot reach the prediction. Its column name encoding remains.
        if (b.is_masked[i] != 0) {
          for (int d = 0; d < W; ++d) h[i * W + d] += mask[d];
        } else {
          rms(et.data() + i * W, gt, tmp.data(), W);
          for (int d = 0; d < W; ++d) h[i * W + d] += tmp[d];
        }
      }
    }
  }
  r.input_encodings = h;

  // Segments depend on the batch and the cap, not on the hidden state, so one set serves all
  // twelve blocks.
  std::vector<std::array<std::vector<Segment>, 3>> segs(B);
  for (size_t bi = 0; bi < B; ++bi) segs[bi] = segments(b, bi * S, cap);

  // A padding slot has no encoding and receives no attention output, and
  // every block layer maps a zero row to zero (RMSNorm(0) = 0, no biases), so
  // its state stays zero throughout: the block products skip those rows.
  // They are still decoded at the end like every other slot.
  std::vector<bool> pad(N);
  for (size_t i = 0; i < N; ++i) pad[i] = b.is_padding[i] != 0;
  for (int blk = 0; blk < 12; ++blk) {
    const std::string bp = "blocks." + std::to_string(blk) + ".";
    // Each kind normalizes the h that the previous kind has already updated, so the three are
    // sequential and cannot be computed from one shared input.
    for (int a = 0; a < 3; ++a) {
      const std::string ap = bp + "attns." + kKinds[a] + ".";
      std::vector<double> x = rms_rows(h, N, vec(m, bp + "norms." + kKinds[a] + ".scale"));
      std::vector<double> q = apply(x, N, decode(tensor(m, ap + "wq.weight")), nullptr, &pad);
      std::vector<double> k = apply(x, N, decode(tensor(m, ap + "wk.weight")), nullptr, &pad);
      std::vector<double> v = apply(x, N, decode(tensor(m, ap + "wv.weight")), nullptr, &pad);
      std::vector<double> gt = apply(x, N, decode(tensor(m, ap + "wg.weight")), nullptr, &pad);
      std::vector<double> qn = vec(m, ap + "q_norm.scale"), kn = vec(m, ap + "k_norm.scale");
      std::vector<double> hs = vec(m, ap + "scale");
      for (size_t i = 0; i < N; ++i)
        for (int hh = 0; hh < kHeads; ++hh) {
          double* p = k.data() + i * W + hh * kHd;
          rms(p, kn, p, kHd);
        }
      std::vector<double> out(N * W, 0.0);
      for (size_t bi = 0; bi < B; ++bi) {
        for (const Segment& sg : segs[bi][a]) {
          // Scores grow with the log of the key count, so attention can stay sharp over long key
          // lists. A single key gives log 1 = 0, which is harmless since its softmax weight is 1
          // anyway.
          const double L = std::log(std::max(1.0, bf16_count(sg.k.size())));
          for (int qs : sg.q) {
            const size_t qi = bi * S + qs;
            for (int hh = 0; hh < kHeads; ++hh) {
              double qv[kHd];
              rms(q.data() + qi * W + hh * kHd, qn, qv, kHd);
              // Before the learned scales, the dot product of two normalized 64-wide heads lies
              // within -64 to 64, so dividing by 64 bounds it to -1 to 1.
              const double c = hs[hh] * L / 64.0;
              std::vector<double> sc;
              for (int ks : sg.k) {
                const double* kv = k.data() + (bi * S + ks) * W + hh * kHd;
                double dot = 0;
                for (int d = 0; d < kHd; ++d) dot += qv[d] * c * kv[d];
                sc.push_back(dot);
              }
              // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
              // the sum is at least 1; the weight ratios do not change.
              const double mx = *std::max_element(sc.begin(), sc.end());
              double sum = 0;
              for (double& s : sc) sum += (s = std::exp(s - mx));
              for (int d = 0; d < kHd; ++d) {
                double o = 0;
                for (size_t u = 0; u < sg.k.size(); ++u)
                  o += sc[u] * v[(bi * S + sg.k[u]) * W + hh * kHd + d];
                o /= sum;
                const size_t idx = qi * W + hh * kHd + d;
                // Assigned, not added: a slot is a query in at most one segment of a kind. The
                // doubled sigmoid makes a gate input of 0 a factor of exactly 1.
                out[idx] = 2.0 * o * sigmoid(gt[idx]);
              }
            }
          }
        }
      }
      std::vector<double> proj = apply(out, N, decode(tensor(m, ap + "wo.weight")), nullptr, &pad);
      for (size_t i = 0; i < N * W; ++i) h[i] += proj[i];
    }
    std::vector<double> x = rms_rows(h, N, vec(m, bp + "norms.ffn.scale"));
    std::vector<double> a1 = apply(x, N, decode(tensor(m, bp + "ffn.w1.weight")), nullptr, &pad);
    std::vector<double> a3 = apply(x, N, decode(tensor(m, bp + "ffn.w3.weight")), nullptr, &pad);
    // The gated feed-forward product: x * sigmoid(x) of the w1 branch, multiplied element by
    // element with the w3 branch.
    for (size_t i = 0; i < a1.size(); ++i) a1[i] = a1[i] * sigmoid(a1[i]) * a3[i];
    std::vector<double> proj = apply(a1, N, decode(tensor(m, bp + "ffn.w2.weight")), nullptr, &pad);
    for (size_t i = 0; i < N * W; ++i) h[i] += proj[i];
    if (blk == 0) r.first_block = h;
  }

  std::vector<double> x = rms_rows(h, N, vec(m, "norm_out.scale"));
  std::vector<double> bn = vec(m, "dec_dict.number.bias");
  r.predictions = apply(x, N, decode(tensor(m, "dec_dict.number.weight")), &bn);
  std::vector<double> bt = vec(m, "dec_dict.text.bias");
  std::vector<double> text = apply(x, N, decode(tensor(m, "dec_dict.text.weight")), &bt);
  r.text.assign(N * kText, 0.0);
  r.target_features.assign(B * W, 0.0);
  for (size_t i = 0; i < N; ++i) {
    if (b.is_masked[i] == 0) continue;
    std::copy_n(text.begin() + i * kText, kText, r.text.begin() + i * kText);
    // Sums, without averaging, the normalized final states of a sequence's masked cells. With S =
    // 4, slot 6 adds to row 6 / 4 = 1; a sequence without masked cells stays zero.
    for (int d = 0; d < W; ++d) r.target_features[(i / S) * W + d] += x[i * W + d];
  }
  return r;
}

rt::Batch make_test_batch(const std::vector<std::vector<CellSpec>>& seqs, uint64_t seed,
                          int min_s) {
  size_t S = static_cast<size_t>(std::max(1, min_s));
  for (const auto& q : seqs) S = std::max(S, q.size());
  const size_t B = seqs.size(), N = B * S;
  rt::Batch b;
  b.B = static_cast<int32_t>(B);
  b.S = static_cast<int32_t>(S);
  // These defaults describe a padding slot, so slots past the end of a short sequence need no
  // further work.
  b.node_ids.assign(N, 0);
  b.parent_ids.assign(N * 5, -1);
  b.column_ids.assign(N, 0);
  b.table_ids.assign(N, 0);
  b.is_padding.assign(N, 1);
  b.sem_types.assign(N, 0);
  b.is_masked.assign(N, 0);
  b.number_values.assign(N, NAN);
  b.datetime_values.assign(N, NAN);
  b.boolean_values.assign(N, NAN);
  b.text_embeddings.resize(N * kText);
  b.column_name_embeddings.resize(N * kText);
  uint64_t st = seed * 0x9E3779B97F4A7C15ull + 1;
  auto rnd = [&] {
    st = st * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits of the state, shifted by 2^23 and divided by 2^23, give a float in [-1, 1).
    // Unsigned wraparound in the step above is well defined, so a seed repeats exactly.
    return static_cast<float>(static_cast<int64_t>(st >> 40) - (1 << 23)) / (1 << 23);
  };
  // Filled for all slots, padding and non-text cells included, so a pass that wrongly reads them
  // meets non-zero data.
  for (size_t i = 0; i < N * kText; ++i) b.text_embeddings[i] = rnd();
  for (size_t i = 0; i < N * kText; ++i) b.column_name_embeddings[i] = rnd();
  for (size_t q = 0; q < B; ++q) {
    for (size_t s = 0; s < seqs[q].size(); ++s) {
      const CellSpec& c = seqs[q][s];
      const size_t i = q * S + s;
      b.node_ids[i] = c.node;
      for (int j = 0; j < 5; ++j) b.parent_ids[i * 5 + j] = c.parents[j];
      b.column_ids[i] = c.column;
      b.table_ids[i] = c.table;
      b.is_padding[i] = c.padding ? 1 : 0;
      b.sem_types[i] = c.sem;
      b.is_masked[i] = c.masked ? 1 : 0;
      // The value goes just into the array of the cell's own type; for a text cell it is dropped.
      if (c.sem == 0) b.number_values[i] = c.value;
      if (c.sem == 2) b.datetime_values[i] = c.value;
      if (c.sem == 3) b.boolean_values[i] = c.value;
    }
  }
  return b;
}

}  // namespace vaduz_test
