// Model loading: typed views of the checkpoint tensors, arranged by role.
//
// Lookups run in a fixed order (encoders, norms, mask embeddings, blocks in
// order, output norm, decoders) so the first missing or ill-typed tensor in
// that order is the one reported.  Beyond presence and kind, every tensor the
// forward pass reads is checked for the shape it assumes: the forward pass
// never reads outside a tensor, so a file that does not match stops here.
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/hugepages.h"
#include "rt/model.h"

namespace rt {

// Returns string literals, so the pointer stays valid for the whole run; an unknown number gives
// "?" instead of an error.
const char* device_name(int device) {
  switch (device) {
    case 0: return "cpu";
    case 1: return "mps";
    case 2: return "cuda";
    default: return "?";
  }
}

// Only the number of Device::cpu passes; every other number is unavailable, even one that
// device_name can name.
bool device_available(int device) { return device == static_cast<int>(Device::cpu); }

namespace {

// A shape {512, 1} reads "[512, 1]" and an empty one "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Turns the tensors already in the model's map into typed pointers on the same model. Apart from
// the fused attention weights, which are copied, the views own nothing and point into buffers held
// by m_.tensors. That map must therefore be filled before load() and keep its entries unchanged
// while the model is in use.
class Loader {
 public:
  explicit Loader(Model& m) : m_(m) {}

  // Hands out a reference into the map, not a copy; this is what lets data() pointers taken from
  // it outlive the call.
  const Tensor& find(const std::string& name) const {
    auto it = m_.tensors.find(name);
    if (it == m_.tensors.end()) throw std::runtime_error("missing tensor " + name);
    return it->second;
  }

  // The rank counts as well as the sizes: shape {n, 1} does not pass for {n}.
  static void check_shape(const std::string& name, const Tensor& t, std::vector<int64_t> want) {
    if (t.shape != want)
      throw std::runtime_error("tensor " + name + " has shape " + shape_text(t.shape) +
                               ", expected " + shape_text(want));
  }

  static void check_f32(const std::string& name, const Tensor& t) {
    if (t.dtype != DType::F32) throw std::runtime_error("tensor " + name + " must be fp32");
  }

  Linear linear(const std::string& prefix, int64_t rows, int64_t cols) const {
    const std::string wn = prefix + ".weight", bn = prefix + ".bias";
    const Tensor& w = find(wn);
    if (w.dtype != DType::F32)
      throw std::runtime_error(prefix + ".weight must be fp32 (encoders/decoders are never quantized)");
    // The bias is looked up before the weight's shape is checked, so a missing bias is reported
    // ahead of a misshapen weight.
    const Tensor& b = find(bn);
    check_shape(wn, w, {rows, cols});
    check_f32(bn, b);
    check_shape(bn, b, {rows});
    return Linear{w.f32.data(), b.f32.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
  }

  const float* vector(const std::string& name, int64_t n) const {
    const Tensor& t = find(name);
    check_f32(name, t);
    check_shape(name, t, {n});
    return t.f32.data();
  }

  // Accepts any dtype. F32 data is reached through f32, everything else through raw, and scale is
  // set only if the tensor carries scales.
  Weight weight(const std::string& name, int64_t rows, int64_t cols) const {
    const Tensor& t = find(name);
    check_shape(name, t, {rows, cols});
    Weight w;
    w.dtype = t.dtype;
    w.rows = static_cast<int32_t>(rows);
    w.cols = static_cast<int32_t>(cols);
    if (t.dtype == DType::F32) {
      w.f32 = t.f32.data();
    } else {
      w.raw = t.raw.data();
      if (!t.scale.empty()) w.scale = t.scale.data();
    }
    return w;
  }

  void attention(Attention& a, const std::string& p) const {
    const Weight src[4] = {weight(p + "wq.weight", kWidth, kWidth), weight(p + "wk.weight", kWidth, kWidth),
                           weight(p + "wv.weight", kWidth, kWidth), weight(p + "wg.weight", kWidth, kWidth)};
    const DType kind = src[0].dtype;
    // The fused weight has one dtype and one row size, so the four sources must agree.
    for (const Weight& w : src)
      if (w.dtype != kind) throw std::runtime_error(p + ": mixed weight dtypes in qkvg");

    // Fuse the four projections so one product computes q, k, v and g.
    a.qkvg = Weight{};
    a.qkvg.dtype = kind;
    a.qkvg.rows = kQkvgRows;
    a.qkvg.cols = kWidth;
    const size_t part = size_t(kWidth) * kWidth;
    if (kind == DType::F32) {
      vaduz::resize_huge(a.qkvg_f32, 4 * part);
      // Rows are stored one after another, so whole matrices can be appended: row r of source i
      // becomes row i * kWidth + r. Code that splits the product must use the same q, k, v, g
      // order.
      for (int i = 0; i < 4; ++i) std::memcpy(&a.qkvg_f32[i * part], src[i].f32, part * sizeof(float));
      a.qkvg.f32 = a.qkvg_f32.data();
      return;
    }
    // An element takes two bytes in F16, one in I8 and half a byte in Q4. Scales take nothing for
    // F16, 4 bytes per row for I8 and 4 bytes per 32 columns for Q4. A width of 64 would give Q4
    // rows of 32 bytes with 8 bytes of scales.
    const size_t row_bytes = kind == DType::F16 ? 2 * kWidth : kind == DType::I8 ? kWidth : kWidth / 2;
    const size_t scale_bytes = kind == DType::F16 ? 0 : kind == DType::I8 ? 4 : kWidth / 32 * 4;
    vaduz::resize_huge(a.qkvg_raw, 4 * kWidth * row_bytes);
    a.qkvg_scale.resize(4 * kWidth * scale_bytes);
    for (int i = 0; i < 4; ++i) {
      std::memcpy(&a.qkvg_raw[i * kWidth * row_bytes], src[i].raw, kWidth * row_bytes);
      if (scale_bytes) std::memcpy(&a.qkvg_scale[i * kWidth * scale_bytes], src[i].scale, kWidth * scale_bytes);
    }
    // The pointers are taken once the buffers have their final size, since a later resize could
    // move the data.
    a.qkvg.raw = a.qkvg_raw.data();
    if (scale_bytes) a.qkvg.scale = a.qkvg_scale.data();
  }

  void load() {
    for (int t = 0; t < kSemTypes; ++t) {
      const std::string ty = kSem[t];
      // Rows are outputs and columns inputs: text comes in as kTextDim values, every other type as
      // a single number.
      m_.enc[t] = linear("enc_dict." + ty, kWidth, ty == "text" ? kTextDim : 1);
      m_.norm[t] = vector("norm_dict." + ty + ".scale", kWidth);
      m_.mask_emb[t] = vector("mask_emb." + ty, kWidth);
    }
    m_.enc_col_name = linear("enc_dict.col_name", kWidth, kTextDim);
    m_.norm_col_name = vector("norm_dict.col_name.scale", kWidth);
    for (int i = 0; i < kBlocks; ++i) {
      Block& b = m_.blocks[i];
      const std::string bp = "blocks." + std::to_string(i) + ".";
      for (int k = 0; k < kAttnKinds; ++k) {
        const std::string p = bp + "attns." + kAttnName[k] + ".";
        Attention& a = b.attns[k];
        attention(a, p);
        // Kept apart from the fused weight, so its dtype may differ from that of the four
        // projections.
        a.wo = weight(p + "wo.weight", kWidth, kWidth);
        a.q_norm = vector(p + "q_norm.scale", kHeadDim);
        a.k_norm = vector(p + "k_norm.scale", kHeadDim);
        a.head_scale = vector(p + "scale", kHeads);
        b.norms[k] = vector(bp + "norms." + kAttnName[k] + ".scale", kWidth);
      }
      b.norm_ffn = vector(bp + "norms.ffn.scale", kWidth);
      b.w1 = weight(bp + "ffn.w1.weight", kFfnHidden, kWidth);
      b.w2 = weight(bp + "ffn.w2.weight", kWidth, kFfnHidden);
      b.w3 = weight(bp + "ffn.w3.weight", kFfnHidden, kWidth);
    }
    m_.norm_out = vector("norm_out.scale", kWidth);
    m_.dec_number = linear("dec_dict.number", 1, kWidth);
    m_.dec_text = linear("dec_dict.text", kTextDim, kWidth);
  }

 private:
  Model& m_;
};

}  // namespace

std::unique_ptr<Model> Model::load(const std::string& path) {
  // The tensors must be in place before the Loader runs. If either step throws, the half-filled
  // model is freed and the caller sees only the exception.
  auto m = std::make_unique<Model>();
  m->tensors = load_safetensors(path);
  Loader(*m).load();
  return m;
}

}  // namespace rt
