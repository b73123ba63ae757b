// Checkpoint reader: the tensor kinds, companion scales, and hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint_gen.h"
#include "rt/tensor.h"
#include "testutil.h"

namespace {

using vaduz_tools::RawTensor;
using vaduz_tools::safetensors_bytes;

// Takes ints so that values above 127, such as 0xFC, can be listed in braces without a narrowing
// error; the cast keeps the bit pattern as one byte.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A file made of a literal header text and a data section.
std::string raw_file(const std::string& header, const std::string& data) {
  // The first 8 bytes hold the header length in the host's byte order, which matches the format on
  // a little-endian machine. The header is not padded, so the data section starts at exactly 8 +
  // header.size(), whatever alignment that gives.
  std::string out(8, '\0');
  uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

// GoogleTest builds a new fixture for each test, so each has its own directory. Within one test,
// repeated calls to load() reuse the same file name and rely on write_file replacing the earlier
// contents.
class ReaderTest : public ::testing::Test {
 protected:
  rt::TensorMap load(const std::string& bytes) {
    std::string p = dir_.file("t.safetensors");
    vaduz_test::write_file(p, bytes);
    return rt::load_safetensors(p);
  }
  // The message load() fails with ("" when it succeeds).
  std::string error_of(const std::string& bytes) {
    // Only std::runtime_error counts as a clean refusal. Another exception, such as std::bad_alloc
    // from an oversized allocation, passes through and fails the test.
    try {
      load(bytes);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  vaduz_test::TempDir dir_;
};

TEST_F(ReaderTest, ReadsEveryKind) {
  // The scale sizes follow from the data. x has 2 rows and one F32 per row, so 8 bytes. q stores
  // two values per byte, so 16 bytes make a row of 32 values, and each group of 32 takes two F16
  // scales: 4 rows * 1 group * 4 bytes = 16.
  std::vector<RawTensor> ts = {
      {"f", "F32", {2}, vaduz_tools::f32_bytes({1.5f, -2.0f})},
      {"b", "BF16", {1}, bytes_of({0x80, 0x3F})},  // 0x3F80 is 1.0
      {"h", "F16", {2}, bytes_of({0x00, 0x3C, 0x00, 0xC0})},
      {"x", "I8", {2, 2}, bytes_of({1, 2, 0xFC, 4})},
      {"x.q_scale", "F32", {2}, vaduz_tools::f32_bytes({0.5f, 2.0f})},
      {"q", "U8", {4, 16}, std::string(64, '\x21')},
      {"q.q4_scale", "F16", {4, 2}, std::string(16, '\0')},
      {"s", "F32", {}, vaduz_tools::f32_bytes({7.0f})},
      {"y.q_scale", "F32", {1}, vaduz_tools::f32_bytes({3.0f})},
  };
  // The metadata value holds a comma and a closing brace inside its quotes. A reader that looked
  // for the end of the entry without tracking strings would stop too early and misread the tensors
  // that follow.
  rt::TensorMap m = load(safetensors_bytes(ts, "{\"format\":\"pt\",\"note\":\"a, b}\"}"));

  // Nine tensors go in and seven come out. The size and the absent names are checked before the
  // m[...] lookups because indexing a standard map with a missing name inserts an empty tensor.
  EXPECT_EQ(m.size(), 7u);  // the two companions are folded into x and q
  EXPECT_EQ(m.count("x.q_scale"), 0u);
  EXPECT_EQ(m.count("q.q4_scale"), 0u);
  EXPECT_EQ(m.count("__metadata__"), 0u);

  EXPECT_EQ(m["f"].dtype, rt::DType::F32);
  EXPECT_EQ(m["f"].f32, (std::vector<float>{1.5f, -2.0f}));
  // BF16 is widened to F32 while loading, so its dtype changes and its values land in f32. F16,
  // checked next, keeps its dtype and its 2 bytes per value in raw, with f32 left empty.
  EXPECT_EQ(m["b"].dtype, rt::DType::F32);
  EXPECT_EQ(m["b"].f32, (std::vector<float>{1.0f}));
  EXPECT_EQ(m["h"].dtype, rt::DType::F16);
  EXPECT_EQ(m["h"].raw.size(), 4u);
  EXPECT_TRUE(m["h"].f32.empty());
  EXPECT_EQ(m["x"].dtype, rt::DType::I8);
  EXPECT_EQ(m["x"].raw.size(), 4u);
  // scale.size() counts bytes, not values: two F32 scales give 8 here, and eight F16 scales give
  // 16 for q.
  EXPECT_EQ(m["x"].scale.size(), 8u);
  EXPECT_EQ(m["q"].dtype, rt::DType::Q4);
  // The file says {4, 16} in bytes, and the loaded shape counts values, so the last dimension
  // doubles to 32 while raw stays at 64 bytes.
  EXPECT_EQ(m["q"].shape, (std::vector<int64_t>{4, 32}));
  EXPECT_EQ(m["q"].raw.size(), 64u);
  EXPECT_EQ(m["q"].scale.size(), 16u);
  // A scalar has no dimensions. The product over an empty shape is 1, so it still needs exactly
  // one 4-byte value.
  EXPECT_TRUE(m["s"].shape.empty());
  EXPECT_EQ(m["s"].f32, (std::vector<float>{7.0f}));
  // A companion without its data tensor is an ordinary tensor.
  EXPECT_EQ(m["y.q_scale"].f32, (std::vector<float>{3.0f}));
}

TEST_F(ReaderTest, RepeatedKeyKeepsTheLast) {
  std::string data = vaduz_tools::f32_bytes({1.0f, 2.0f});
  // The two entries point at different data, bytes 0 to 4 (1.0) and bytes 4 to 8 (2.0), so the
  // loaded value shows which one won. The second also has spaces around its tokens and its fields
  // in another order, which the parser must accept.
  std::string h = R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                  R"( "a" : { "shape" : [ 1 ] , "dtype" : "F32", "data_offsets":[4, 8]}})";
  rt::TensorMap m = load(raw_file(h, data));
  EXPECT_EQ(m["a"].f32, (std::vector<float>{2.0f}));
}

TEST_F(ReaderTest, NamedFailures) {
  struct Case {
    const char* what;
    std::vector<RawTensor> tensors;
    // Compared as a whole, tensor name included, so any change to the reader's wording has to be
    // made here too.
    std::string message;
  };
  const std::string half4(8, '\0');
  // Each companion is a well-formed tensor by itself: "abcd" is two F16 values or one F32. Its
  // byte count therefore matches its shape, and only the pairing with w can fail. In the 2-D case
  // the companion has the right dtype, so the reader gets past the missing-companion check to the
  // shape check.
  const Case kCases[] = {
      {"i8 without companion", {{"w", "I8", {2}, "ab"}}, "I8 tensor w missing .q_scale"},
      {"i8 companion not f32",
       {{"w", "I8", {2}, "ab"}, {"w.q_scale", "F16", {2}, "abcd"}},
       "I8 tensor w missing .q_scale"},
      {"u8 without companion", {{"w", "U8", {64}, std::string(64, 'a')}}, "U8 tensor w missing .q4_scale"},
      {"u8 companion not f16",
       {{"w", "U8", {1, 16}, std::string(16, 'a')}, {"w.q4_scale", "F32", {1}, "abcd"}},
       "U8 tensor w missing .q4_scale"},
      {"u8 not 2-D",
       {{"w", "U8", {64}, std::string(64, 'a')}, {"w.q4_scale", "F16", {2}, "abcd"}},
       "Q4 tensor w must be 2-D"},
      {"f64", {{"w", "F64", {1}, std::string(8, 'a')}}, "unsupported dtype F64 for w"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_of(safetensors_bytes(c.tensors)), c.message) << c.what;

  // An entry without "dtype" has an empty dtype text.
  EXPECT_EQ(error_of(raw_file(R"({"w":{"shape":[1],"data_offsets":[0,4]}})", "abcd")),
            "unsupported dtype  for w");
}

TEST_F(ReaderTest, MissingFile) {
  // The inner handler checks the text and the outer macro checks the type. EXPECT_THROW alone
  // could not look at the message.
  EXPECT_THROW(
      {
        try {
          rt::load_safetensors(dir_.file("absent.safetensors"));
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "cannot open " + dir_.file("absent.safetensors"));
          // Without this rethrow the statement would end normally and EXPECT_THROW would report
          // that nothing was thrown.
          throw;
        }
      },
      std::runtime_error);
}

// Hostile files: each must be a clear error, never a crash, a huge
// allocation or a read outside the file.
TEST_F(ReaderTest, RejectsMalformedFiles) {
  const std::string f4 = vaduz_tools::f32_bytes({1.0f});
  // Unlike raw_file, this writes a length that need not agree with the bytes that follow.
  auto with_len = [](uint64_t n, const std::string& rest) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &n, 8);
    return out + rest;
  };
  struct Case {
    const char* what;
    std::string file;
    // A fragment is enough here, but it must name the right check. A length of 2^40 is over the
    // limit and also past the end of the file, and the expected text shows that the limit is
    // tested first. For the all-ones length, adding the 8 prefix bytes in 64 bits would wrap round
    // to 7.
    const char* message_part;
  };
  // Some numbers are picked to get past a naive check. [-1,-4] multiplies to a positive 4, so the
  // sign has to be tested per dimension. 4294967296 is 2^32, and its square no longer fits in 64
  // bits. 4611686018427387904 is 2^62, which fits as a count but becomes 2^64 when multiplied by 4
  // bytes. Offsets [4,0] both lie inside the 8 data bytes, so only their order is wrong. A U8 row
  // of 8 bytes is 16 values, half a group of 32.
  const Case kCases[] = {
      {"empty file", "", "shorter than the 8-byte header length"},
      {"short length", "abc", "shorter than the 8-byte header length"},
      {"header past end", with_len(1000, "{}"), "exceeds the file size"},
      {"header over limit", with_len(uint64_t(1) << 40, "{}"), "exceeds the limit"},
      {"header length huge", with_len(~uint64_t(0), "{}"), "exceeds the limit"},
      {"no opening brace", raw_file("[]", ""), "expected '{'"},
      {"empty header", raw_file("", ""), "expected '{'"},
      {"unterminated header", raw_file("{", ""), "expected a double-quoted tensor name"},
      {"key not quoted", raw_file("{a:{}}", ""), "expected a double-quoted tensor name"},
      {"unterminated key", raw_file("{\"abc", ""), "closing double quote"},
      {"no colon", raw_file(R"({"a" {}})", ""), "expected ':'"},
      {"value not object", raw_file(R"({"a":1})", ""), "expected '{'"},
      {"unterminated entry", raw_file(R"({"a":{"dtype":"F32")", ""), "'}' closing an entry"},
      {"dtype not quoted", raw_file(R"({"a":{"dtype":F32}})", ""), "double-quoted dtype"},
      {"shape not list", raw_file(R"({"a":{"shape":1}})", ""), "'[' opening the shape"},
      {"unterminated list", raw_file(R"({"a":{"shape":[1,2)", ""), "']' closing a list"},
      {"shape not numbers", raw_file(R"({"a":{"shape":[x]}})", ""), "expected an integer"},
      {"shape number overflows", raw_file(R"({"a":{"shape":[99999999999999999999]}})", ""),
       "fits in 64 bits"},
      {"offsets reversed", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", f4 + f4),
       "outside the data section"},
      {"offsets negative", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", f4),
       "outside the data section"},
      {"offsets past end", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", f4),
       "outside the data section"},
      {"one offset", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", f4),
       "exactly two data offsets"},
      {"three offsets", raw_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", f4),
       "exactly two data offsets"},
      {"no offsets", raw_file(R"({"a":{"dtype":"F32","shape":[1]}})", f4), "exactly two data offsets"},
      {"count mismatch", raw_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", f4),
       "holds 4 bytes, its dtype and shape need 8"},
      {"bf16 mismatch", raw_file(R"({"a":{"dtype":"BF16","shape":[1],"data_offsets":[0,4]}})", f4),
       "need 2"},
      {"f16 mismatch", raw_file(R"({"a":{"dtype":"F16","shape":[3],"data_offsets":[0,4]}})", f4),
       "need 6"},
      {"negative dim", raw_file(R"({"a":{"dtype":"F32","shape":[-1,-4],"data_offsets":[0,4]}})", f4),
       "negative dimension"},
      {"shape overflow",
       raw_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", f4),
       "overflows"},
      {"byte count overflow",
       raw_file(R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,4]}})", f4),
       "overflows"},
      {"q4 partial group",
       raw_file(R"({"q":{"dtype":"U8","shape":[1,8],"data_offsets":[0,8]},)"
                R"("q.q4_scale":{"dtype":"F16","shape":[2],"data_offsets":[8,12]}})",
                std::string(12, '\0')),
       "not a multiple of 32"},
      {"q4 scale too short",
       raw_file(R"({"q":{"dtype":"U8","shape":[2,16],"data_offsets":[0,32]},)"
                R"("q.q4_scale":{"dtype":"F16","shape":[2],"data_offsets":[32,36]}})",
                std::string(36, '\0')),
       "need 8"},
      {"i8 scale too short",
       raw_file(R"({"x":{"dtype":"I8","shape":[2,2],"data_offsets":[0,4]},)"
                R"("x.q_scale":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                std::string(8, '\0')),
       "need 8"},
  };
  for (const Case& c : kCases) {
    std::string msg = error_of(c.file);
    // If the reader accepts the file, msg is empty and find returns npos, so a missing error fails
    // here just as a wrong one does.
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.what << ": " << msg;
  }
}

}  // namespace
