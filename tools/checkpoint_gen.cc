/*
 * Builds synthetic model weights from a seed and serialises them as safetensors, either in memory
 * or to a path. model_tensors draws the weights from one random stream, turns them into raw bytes
 * in the chosen storage kind and returns named tensors. The writers then hand those to the rt
 * library through entries that borrow the bytes. Conversions to half, bfloat16, int8 and 4-bit are
 * done here bit by bit, and the half decoder exists so that 4-bit codes are computed against the
 * scale and minimum actually stored.
 */
#include "checkpoint_gen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "rt/safetensors_writer.h"

namespace vaduz_tools {
namespace {

// splitmix64: tiny, deterministic, good enough for test weights.
struct Rng {
  // The whole generator state; each draw advances it, so the order of draws decides which tensor
  // gets which numbers.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>((next() >> 40) * (2.0 / 16777216.0) - 1.0); }
};

// Takes exactly n draws from rng and yields values from center - spread up to center + spread.
std::vector<float> random_vec(Rng& rng, size_t n, float center, float spread) {
  std::vector<float> v(n);
  for (auto& x : v) x = center + spread * rng.uniform();
  return v;
}

// Copies the values in host byte order, which matches safetensors' little-endian layout only on a
// little-endian machine.
std::string u16_bytes(const std::vector<uint16_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

}  // namespace

// Holds the time at which this source was compiled, so it changes on recompilation even if the
// generated weights do not.
const char* generator_build_id() { return __DATE__ " " __TIME__; }

const char* kind_name(WeightKind k) {
  switch (k) {
    case WeightKind::kF32: return "f32";
    case WeightKind::kBF16: return "bf16";
    case WeightKind::kF16: return "f16";
    case WeightKind::kI8: return "i8";
    case WeightKind::kQ4: return "q4";
  }
  return "?";
}

// Accepts exactly the spellings kind_name returns, case included. On failure *out keeps its
// previous value.
bool parse_kind(const std::string& name, WeightKind* out) {
  for (WeightKind k : {WeightKind::kF32, WeightKind::kBF16, WeightKind::kF16, WeightKind::kI8,
                       WeightKind::kQ4}) {
    if (name == kind_name(k)) {
      *out = k;
      return true;
    }
  }
  return false;
}

// Rounds to nearest with ties to even, working on the bits so the result does not depend on the
// CPU's half-conversion support.
uint16_t float_to_half(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t man = x & 0x7FFFFFu;
  // Infinity keeps its sign; a NaN becomes a quiet NaN, with its payload dropped.
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (man ? 0x200u : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Below 2^-25 everything rounds to a signed zero. Exactly 2^-25 passes this test but is a tie,
    // which the even rule below also sends to zero.
    if (e < -10) return static_cast<uint16_t>(sign);
    man |= 0x800000u;
    // Half subnormals count in units of 2^-24. With the implicit bit restored, shifting by 14 - e
    // gives that count: 2^-15 has e = 0, so 0x800000 >> 14 = 0x200, and 512 * 2^-24 = 2^-15.
    int shift = 14 - e;
    uint32_t half = man >> shift;
    uint32_t rem = man & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // For 65520, e is 30 and this gives 0x7BFF with a remainder of 0x1000; the tie on an odd value
  // carries to 0x7C00, infinity.
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (man >> 13);
  uint32_t rem = man & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1))) ++half;  // may carry into exp: fine
  return static_cast<uint16_t>(sign | half);
}

uint16_t float_to_bf16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  // Adds just under half a unit, or exactly half when the kept part is odd, so ties go to even:
  // 257 becomes 256 and 259 becomes 260.
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

static float half_to_float(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  if (exp == 0) {
    float v = std::ldexp(static_cast<float>(man), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
  // Rebiases the exponent from 15 to 127, hence 112. Each finite half fits a float exactly.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

std::string f32_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Symmetric quantisation with one scale per row; a weight is read back as code * scale. A row
// whose largest magnitude is 0.254 gets scale 0.002, so -0.1 is stored as -50.
void quantize_i8(const std::vector<float>& w, int rows, int cols, std::string* data,
                 std::string* scale) {
  data->assign(static_cast<size_t>(rows) * cols, '\0');
  std::vector<float> scales(rows);
  for (int r = 0; r < rows; ++r) {
    float m = 0;
    for (int c = 0; c < cols; ++c) m = std::max(m, std::fabs(w[size_t(r) * cols + c]));
    // An all-zero row takes scale 1 to avoid dividing by zero.
    float s = m > 0 ? m / 127.0f : 1.0f;
    scales[r] = s;
    for (int c = 0; c < cols; ++c) {
      long q = std::lround(w[size_t(r) * cols + c] / s);
      (*data)[size_t(r) * cols + c] = static_cast<char>(static_cast<int8_t>(std::clamp(q, -127L, 127L)));
    }
  }
  *scale = f32_bytes(scales);
}

// Each group of 32 weights in a row gets its own half-precision scale and minimum, stored in that
// order; a weight is read back as code * scale + minimum. A group spanning -1 to 2.75 has scale
// 0.25, so 0.5 becomes code 6.
void quantize_q4(const std::vector<float>& w, int rows, int cols, std::string* data,
                 std::string* scale) {
  if (cols % 32 != 0) throw std::invalid_argument("quantize_q4: cols must be a multiple of 32");
  const int groups = cols / 32;
  data->assign(static_cast<size_t>(rows) * cols / 2, '\0');
  std::vector<uint16_t> pairs(static_cast<size_t>(rows) * groups * 2);
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < groups; ++g) {
      const float* x = &w[size_t(r) * cols + g * 32];
      float lo = *std::min_element(x, x + 32), hi = *std::max_element(x, x + 32);
      uint16_t hs = float_to_half((hi - lo) / 15.0f), hm = float_to_half(lo);
      // Codes are computed from the rounded halves, not the exact range, since a reader sees only
      // the halves. That rounding can push a code slightly past 0..15, hence the clamp.
      float s = half_to_float(hs), m = half_to_float(hm);
      pairs[(size_t(r) * groups + g) * 2] = hs;
      pairs[(size_t(r) * groups + g) * 2 + 1] = hm;
      // Neighbouring weights share a byte, the even-indexed one in the low four bits.
      for (int l = 0; l < 16; ++l) {
        int q[2];
        for (int h = 0; h < 2; ++h) {
          // A constant group has scale 0 and stores code 0 throughout, which reads back as its
          // minimum.
          long v = s > 0 ? std::lround((x[2 * l + h] - m) / s) : 0;
          q[h] = static_cast<int>(std::clamp(v, 0L, 15L));
        }
        (*data)[size_t(r) * cols / 2 + g * 16 + l] = static_cast<char>(q[0] | (q[1] << 4));
      }
    }
  }
  *scale = u16_bytes(pairs);
}

namespace {

// The entries point into the tensors' byte strings, so the tensors must outlive them and stay
// unmodified.
std::vector<rt::TensorBytes> entries_of(const std::vector<RawTensor>& tensors) {
  std::vector<rt::TensorBytes> out;
  out.reserve(tensors.size());
  for (const RawTensor& t : tensors) {
    out.push_back({t.name, t.dtype, t.shape, t.bytes.data(), t.bytes.size()});
  }
  return out;
}

}  // namespace

std::string safetensors_bytes(const std::vector<RawTensor>& tensors,
                              const std::string& metadata_json) {
  return rt::safetensors_bytes(entries_of(tensors), metadata_json);
}

// The same seed gives the same underlying weights for every kind, because values are drawn before
// they are encoded. Inserting, removing or reordering a draw changes all tensors after it.
std::vector<RawTensor> model_tensors(const CheckpointOptions& opts) {
  Rng rng{opts.seed * 0x2545F4914F6CDD1Dull + 7};
  const bool all_bf16 = opts.kind == WeightKind::kBF16;
  std::vector<RawTensor> out;

  // Plain float tensors (vectors, encoders, decoders).
  auto add_float = [&](const std::string& name, std::vector<int64_t> shape,
                       const std::vector<float>& v) {
    if (all_bf16) {
      std::vector<uint16_t> h(v.size());
      for (size_t i = 0; i < v.size(); ++i) h[i] = float_to_bf16(v[i]);
      out.push_back({name, "BF16", std::move(shape), u16_bytes(h)});
    } else {
      out.push_back({name, "F32", std::move(shape), f32_bytes(v)});
    }
  };
  // A block matrix with rows outputs and cols inputs, scaled so that a
  // product keeps the variance of its input (1/sqrt(fan-in)).
  auto add_matrix = [&](const std::string& name, int rows, int cols, WeightKind kind,
                        float gain) {
    // A uniform value in [-a, a) has variance a^2 / 3, so this makes it gain^2 / cols; for 512
    // inputs and gain 1, a is about 0.077.
    float a = gain * std::sqrt(3.0f / static_cast<float>(cols));
    std::vector<float> w = random_vec(rng, size_t(rows) * cols, 0.0f, a);
    switch (kind) {
      case WeightKind::kF32:
      case WeightKind::kBF16:
        // add_float chooses F32 or BF16 from the whole-file kind, so an f32 block in a bf16 file
        // is also written as BF16.
        add_float(name, {rows, cols}, w);
        break;
      case WeightKind::kF16: {
        std::vector<uint16_t> h(w.size());
        for (size_t i = 0; i < w.size(); ++i) h[i] = float_to_half(w[i]);
        out.push_back({name, "F16", {rows, cols}, u16_bytes(h)});
        break;
      }
      case WeightKind::kI8: {
        std::string d, s;
        quantize_i8(w, rows, cols, &d, &s);
        out.push_back({name, "I8", {rows, cols}, d});
        out.push_back({name + ".q_scale", "F32", {rows}, s});
        break;
      }
      case WeightKind::kQ4: {
        std::string d, s;
        quantize_q4(w, rows, cols, &d, &s);
        out.push_back({name, "U8", {rows, cols / 2}, d});
        // Two halves per group of 32: a 512-column matrix has 32 scale columns, a 2048-column one
        // 128.
        out.push_back({name + ".q4_scale", "F16", {rows, cols / 32 * 2}, s});
        break;
      }
    }
  };

  static const char* kSemNames[] = {"number", "text", "datetime", "boolean"};
  static const char* kAttn[] = {"col", "feat", "nbr"};
  for (const char* t : kSemNames) {
    // Text enters as a 384-wide embedding, the other types as a single number.
    int in = (std::string(t) == "text") ? 384 : 1;
    add_float(std::string("enc_dict.") + t + ".weight", {512, in},
              random_vec(rng, size_t(512) * in, 0.0f, std::sqrt(3.0f / in)));
    add_float(std::string("enc_dict.") + t + ".bias", {512}, random_vec(rng, 512, 0.0f, 0.1f));
  }
  add_float("enc_dict.col_name.weight", {512, 384},
            random_vec(rng, size_t(512) * 384, 0.0f, std::sqrt(3.0f / 384)));
  add_float("enc_dict.col_name.bias", {512}, random_vec(rng, 512, 0.0f, 0.1f));
  for (const char* t : kSemNames)
    add_float(std::string("norm_dict.") + t + ".scale", {512}, random_vec(rng, 512, 1.0f, 0.2f));
  add_float("norm_dict.col_name.scale", {512}, random_vec(rng, 512, 1.0f, 0.2f));
  for (const char* t : kSemNames)
    add_float(std::string("mask_emb.") + t, {512}, random_vec(rng, 512, 0.0f, 1.0f));

  for (int i = 0; i < 12; ++i) {
    WeightKind kind = opts.kind;
    // The listed kinds repeat over the twelve blocks: with two kinds, even blocks take the first
    // and odd blocks the second.
    if (!opts.block_kinds.empty()) kind = opts.block_kinds[i % opts.block_kinds.size()];
    if (kind == WeightKind::kBF16 && !all_bf16)
      throw std::invalid_argument("bf16 applies to the whole file, not to single blocks");
    const std::string bp = "blocks." + std::to_string(i) + ".";
    for (const char* k : kAttn) {
      const std::string p = bp + "attns." + k + ".";
      for (const char* w : {"wq", "wk", "wv", "wg"}) add_matrix(p + w + ".weight", 512, 512, kind, 1.0f);
      // Residual branches are damped so twelve blocks keep the state bounded.
      add_matrix(p + "wo.weight", 512, 512, kind, 0.5f);
      add_float(p + "q_norm.scale", {64}, random_vec(rng, 64, 1.0f, 0.2f));
      add_float(p + "k_norm.scale", {64}, random_vec(rng, 64, 1.0f, 0.2f));
      add_float(p + "scale", {8}, random_vec(rng, 8, 1.0f, 0.3f));
      add_float(bp + "norms." + k + ".scale", {512}, random_vec(rng, 512, 1.0f, 0.2f));
    }
    add_float(bp + "norms.ffn.scale", {512}, random_vec(rng, 512, 1.0f, 0.2f));
    add_matrix(bp + "ffn.w1.weight", 2048, 512, kind, 1.0f);
    add_matrix(bp + "ffn.w2.weight", 512, 2048, kind, 0.5f);
    add_matrix(bp + "ffn.w3.weight", 2048, 512, kind, 1.0f);
  }
  add_float("norm_out.scale", {512}, random_vec(rng, 512, 1.0f, 0.2f));
  add_float("dec_dict.number.weight", {1, 512}, random_vec(rng, 512, 0.0f, std::sqrt(3.0f / 512)));
  add_float("dec_dict.number.bias", {1}, random_vec(rng, 1, 0.0f, 0.1f));
  add_float("dec_dict.text.weight", {384, 512},
            random_vec(rng, size_t(384) * 512, 0.0f, std::sqrt(3.0f / 512)));
  add_float("dec_dict.text.bias", {384}, random_vec(rng, 384, 0.0f, 0.1f));
  return out;
}

void write_checkpoint(const std::string& path, const CheckpointOptions& opts) {
  // The temporary tensor list lives until the full expression ends, so the borrowed bytes remain
  // valid during the write.
  rt::write_safetensors(path, entries_of(model_tensors(opts)));
}

}  // namespace vaduz_tools
