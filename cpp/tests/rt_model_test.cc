// Model loading: lookups in order, typed views, fused projections, and
// checkpoints that do not match the architecture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint_gen.h"
#include "checkpoints.h"
#include "rt/model.h"
#include "testutil.h"

namespace {

using vaduz_tools::RawTensor;
using vaduz_tools::WeightKind;

// The Q4 tensor list is the smallest full model; generate it once.
const std::vector<RawTensor>& q4_tensors() {
  // The list is built on the first call and held through a pointer that is never deleted, so no
  // destructor runs for it at exit. It is shared by all callers, which is why the tests copy it
  // before editing.
  static const auto* t = new std::vector<RawTensor>([] {
    vaduz_tools::CheckpointOptions o;
    o.kind = WeightKind::kQ4;
    return vaduz_tools::model_tensors(o);
  }());
  return *t;
}

// Returns void because a failed ASSERT_NE needs a plain `return`. That return keeps `end()` away
// from `erase`, but it leaves only this function: the caller carries on with the list unchanged.
void drop(std::vector<RawTensor>& ts, const std::string& name) {
  auto it = std::find_if(ts.begin(), ts.end(), [&](const RawTensor& t) { return t.name == name; });
  ASSERT_NE(it, ts.end()) << name;
  ts.erase(it);
}

// Returns a reference, so it cannot use ASSERT_* and throws when the name is absent. The reference
// lasts only until the vector is next resized or an earlier element is erased.
RawTensor& get(std::vector<RawTensor>& ts, const std::string& name) {
  auto it = std::find_if(ts.begin(), ts.end(), [&](const RawTensor& t) { return t.name == name; });
  if (it == ts.end()) throw std::logic_error("no tensor " + name);
  return *it;
}

// Replaces a block matrix (and its companion) by an encoding of kind `k`.
void set_matrix_kind(std::vector<RawTensor>& ts, const std::string& name, int rows, int cols,
                     WeightKind k) {
  drop(ts, name);
  // The companion scale is looked up first because `drop` records a test failure for a name that
  // is not in the list.
  if (std::any_of(ts.begin(), ts.end(), [&](const RawTensor& t) { return t.name == name + ".q4_scale"; }))
    drop(ts, name + ".q4_scale");
  // `size_t(rows)` widens before multiplying, so the product is not computed in int. 0.25 is a
  // power of two and therefore exact in half precision.
  std::vector<float> w(size_t(rows) * cols, 0.25f);
  if (k == WeightKind::kI8) {
    std::string d, s;
    vaduz_tools::quantize_i8(w, rows, cols, &d, &s);
    ts.push_back({name, "I8", {rows, cols}, d});
    // One float scale per row, hence the one-dimensional shape {rows}.
    ts.push_back({name + ".q_scale", "F32", {rows}, s});
  } else if (k == WeightKind::kF16) {
    std::string d;
    for (float x : w) {
      uint16_t h = vaduz_tools::float_to_half(x);
      d.append(reinterpret_cast<const char*>(&h), 2);
    }
    ts.push_back({name, "F16", {rows, cols}, d});
  } else {
    // Every kind other than kI8 and kF16 ends here and is written as plain F32.
    ts.push_back({name, "F32", {rows, cols}, vaduz_tools::f32_bytes(w)});
  }
}

class ModelTest : public ::testing::Test {
 protected:
  // Writes the tensors to a checkpoint, loads it and returns the exception text. An empty result
  // means the load succeeded, so it can never equal a non-empty expected message. Only
  // std::runtime_error is caught; another exception type escapes and fails the test.
  std::string load_error(const std::vector<RawTensor>& ts) {
    std::string p = dir_.file("m.safetensors");
    vaduz_test::write_file(p, vaduz_tools::safetensors_bytes(ts));
    try {
      rt::Model::load(p);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  // googletest builds a new fixture for each test, so the directory is per test, while the cases
  // inside one test overwrite the same m.safetensors.
  vaduz_test::TempDir dir_;
};

TEST_F(ModelTest, LoadsEveryKindWithFusedProjections) {
  struct Case {
    WeightKind kind;
    rt::DType dtype;
    size_t raw_bytes, scale_bytes;
  };
  // Sizes cover all 2048 fused rows of 512 columns: F16 takes 1024 bytes a row, I8 512 plus a
  // 4-byte scale, Q4 256 plus 64 bytes of scales. BF16 is expected to arrive as F32, and F32
  // weights leave the raw buffer empty.
  const Case kCases[] = {
      {WeightKind::kF32, rt::DType::F32, 0, 0},
      {WeightKind::kBF16, rt::DType::F32, 0, 0},
      {WeightKind::kF16, rt::DType::F16, 2048 * 1024, 0},
      {WeightKind::kI8, rt::DType::I8, 2048 * 512, 2048 * 4},
      {WeightKind::kQ4, rt::DType::Q4, 2048 * 256, 2048 * 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(vaduz_tools::kind_name(c.kind));
    auto m = rt::Model::load(vaduz_test::checkpoint_path(c.kind));
    // `a` refers into the model, so `m` has to stay alive for the rest of the iteration.
    const rt::Attention& a = m->blocks[11].attns[2];
    EXPECT_EQ(a.qkvg.dtype, c.dtype);
    EXPECT_EQ(a.qkvg.rows, 2048);
    EXPECT_EQ(a.qkvg.cols, 512);
    EXPECT_EQ(a.qkvg_raw.size(), c.raw_bytes);
    EXPECT_EQ(a.qkvg_scale.size(), c.scale_bytes);
    EXPECT_EQ(a.qkvg.scale != nullptr, c.scale_bytes != 0);
    EXPECT_EQ(m->blocks[3].w2.rows, 512);
    EXPECT_EQ(m->blocks[3].w2.cols, 2048);
    EXPECT_EQ(m->blocks[3].w2.dtype, c.dtype);
    EXPECT_EQ(m->enc[1].cols, 384);
    EXPECT_EQ(m->dec_text.rows, 384);

    // The fused copy stacks q, k, v, g: row 512 + r is row r of wk.
    const std::string wk = "blocks.11.attns.nbr.wk.weight";
    const rt::Tensor& t = m->tensors.at(wk);
    if (c.dtype == rt::DType::F32) {
      // The pointer offset counts floats while memcmp counts bytes, hence the extra factor 4 in
      // the length only.
      EXPECT_EQ(0, std::memcmp(a.qkvg.f32 + 512 * 512, t.f32.data(), 512 * 512 * 4));
    } else {
      // Each projection supplies 512 of the 2048 rows, a quarter of the bytes, so wk starts one
      // quarter in. For I8 that is 1048576 / 4 = 262144.
      EXPECT_EQ(0, std::memcmp(a.qkvg.raw + c.raw_bytes / 4, t.raw.data(), c.raw_bytes / 4));
      if (c.scale_bytes) {
        EXPECT_EQ(0, std::memcmp(a.qkvg.scale + c.scale_bytes / 4, t.scale.data(), c.scale_bytes / 4));
      }
    }
  }
}

TEST_F(ModelTest, ReportsTheFirstBadTensorInLookupOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(std::vector<RawTensor>&);
    std::string message;
  };
  const Case kCases[] = {
      {"boolean mask embedding missing",
       [](std::vector<RawTensor>& ts) { drop(ts, "mask_emb.boolean"); },
       "missing tensor mask_emb.boolean"},
      {"text decoder bias missing", [](std::vector<RawTensor>& ts) { drop(ts, "dec_dict.text.bias"); },
       "missing tensor dec_dict.text.bias"},
      {"both missing: encoders come first",
       [](std::vector<RawTensor>& ts) {
         // The decoder bias is dropped first, yet the encoder bias is expected in the message: the
         // report follows lookup order, not the order of the edits.
         drop(ts, "dec_dict.text.bias");
         drop(ts, "enc_dict.datetime.bias");
       },
       "missing tensor enc_dict.datetime.bias"},
      {"quantized text encoder",
       [](std::vector<RawTensor>& ts) { set_matrix_kind(ts, "enc_dict.text.weight", 512, 384, WeightKind::kI8); },
       "enc_dict.text.weight must be fp32 (encoders/decoders are never quantized)"},
      {"mixed qkvg kinds",
       [](std::vector<RawTensor>& ts) {
         // All four projections are replaced, so no Q4 weight remains and the only disagreement is
         // I8 against F16.
         for (const char* w : {"wq", "wk", "wv"})
           set_matrix_kind(ts, std::string("blocks.0.attns.col.") + w + ".weight", 512, 512, WeightKind::kI8);
         set_matrix_kind(ts, "blocks.0.attns.col.wg.weight", 512, 512, WeightKind::kF16);
       },
       "blocks.0.attns.col.: mixed weight dtypes in qkvg"},
      {"ffn missing in a late block",
       [](std::vector<RawTensor>& ts) {
         drop(ts, "blocks.10.ffn.w2.weight");
         drop(ts, "blocks.10.ffn.w2.weight.q4_scale");
       },
       "missing tensor blocks.10.ffn.w2.weight"},
  };
  for (const Case& c : kCases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    std::vector<RawTensor> ts = q4_tensors();
    c.edit(ts);
    EXPECT_EQ(load_error(ts), c.message) << c.what;
  }
}

// Tensors whose shape or kind the forward pass cannot read are refused.
TEST_F(ModelTest, RejectsTensorsThatDoNotMatchTheArchitecture) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<RawTensor>&);
    std::string message;
  };
  // Each replacement carries exactly the bytes its shape and type call for, such as 511 * 4 for
  // [511] or 1024 for 512 halves. The data therefore agrees with its own header, and only the
  // comparison with the architecture can fail.
  const Case kCases[] = {
      {"short norm vector",
       [](std::vector<RawTensor>& ts) {
         get(ts, "norm_out.scale") = {"norm_out.scale", "F32", {511}, std::string(511 * 4, '\0')};
       },
       "tensor norm_out.scale has shape [511], expected [512]"},
      {"head scale as matrix",
       [](std::vector<RawTensor>& ts) {
         get(ts, "blocks.2.attns.feat.scale") = {"blocks.2.attns.feat.scale", "F32", {2, 4}, std::string(32, '\0')};
       },
       "tensor blocks.2.attns.feat.scale has shape [2, 4], expected [8]"},
      {"half-precision vector",
       [](std::vector<RawTensor>& ts) {
         get(ts, "norm_dict.col_name.scale") = {"norm_dict.col_name.scale", "F16", {512}, std::string(1024, '\0')};
       },
       "tensor norm_dict.col_name.scale must be fp32"},
      {"encoder with wrong width",
       [](std::vector<RawTensor>& ts) {
         get(ts, "enc_dict.number.weight") = {"enc_dict.number.weight", "F32", {512, 2}, std::string(4096, '\0')};
       },
       "tensor enc_dict.number.weight has shape [512, 2], expected [512, 1]"},
      {"transposed ffn",
       [](std::vector<RawTensor>& ts) {
         drop(ts, "blocks.5.ffn.w1.weight");
         drop(ts, "blocks.5.ffn.w1.weight.q4_scale");
         // Swapping the dimensions leaves the element count at 1048576, so a check on size alone
         // would accept this tensor.
         ts.push_back({"blocks.5.ffn.w1.weight", "F32", {512, 2048}, std::string(512 * 2048 * 4, '\0')});
       },
       "tensor blocks.5.ffn.w1.weight has shape [512, 2048], expected [2048, 512]"},
  };
  for (const Case& c : kCases) {
    std::vector<RawTensor> ts = q4_tensors();
    c.edit(ts);
    EXPECT_EQ(load_error(ts), c.message) << c.what;
  }
}

TEST(DeviceTest, NamesAndAvailability) {
  EXPECT_STREQ(rt::device_name(0), "cpu");
  EXPECT_STREQ(rt::device_name(1), "mps");
  EXPECT_STREQ(rt::device_name(2), "cuda");
  // Numbers outside the known range, negative ones included, give "?" instead of an out-of-bounds
  // read.
  EXPECT_STREQ(rt::device_name(7), "?");
  EXPECT_STREQ(rt::device_name(-1), "?");
  EXPECT_TRUE(rt::device_available(0));
  // Devices 1 and 2 have names but are still expected to be unavailable, so a build that enables
  // either one will fail here.
  for (int d : {1, 2, 3, -1}) EXPECT_FALSE(rt::device_available(d)) << d;
}

}  // namespace
