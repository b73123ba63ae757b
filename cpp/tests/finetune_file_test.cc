// The head checkpoint file: exact bytes, round trips, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoint_gen.h"
#include "finetune/head.h"
#include "finetune_fixtures.h"
#include "testutil.h"

namespace {

using finetune_test::random_head;
using finetune_test::same_head;
using rt::FineTuneHead;
using rt::FineTuneTask;
using vaduz_test::read_file;
using vaduz_test::TempDir;
using vaduz_tools::RawTensor;

// Raw bytes of the values in host order, four per float, used both for expected file contents and
// for tensor payloads. An empty vector gives an empty string, which the case without outputs
// needs.
std::string floats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Turns a call into its error text so tables can compare strings. Exceptions that are not
// std::runtime_error pass through and fail the test, and a call that completes yields "(no
// error)".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HeadFile, BinaryHeadBytes) {
  TempDir dir;
  FineTuneHead h = random_head(FineTuneTask::Binary, 1, 1);
  h.save(dir.file("h"));
  const std::string bytes = read_file(dir.file("h"));
  // 8 bytes of length, 200 of padded header and 2064 of data: 4 for the bias, 12 for the info and
  // 2048 for the 512 weights.
  ASSERT_EQ(bytes.size(), 2272u);

  // Tensors are listed by name, and offsets count from the start of the data section, not of the
  // file. Each range begins where the previous one ends: 0 to 4, 4 to 16, 16 to 2064.
  const std::string header =
      R"({"head.bias":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
      R"("head.info":{"dtype":"F32","shape":[3],"data_offsets":[4,16]},)"
      R"("head.weight":{"dtype":"F32","shape":[1,512],"data_offsets":[16,2064]}})";
  ASSERT_EQ(header.size(), 195u);
  // The 195 header characters take five spaces to reach 200, a multiple of eight, and 200 is 0xC8
  // in the little-endian length field. The explicit length 8 keeps the zero bytes that a plain C
  // string would lose. The info values are version 1, task 0 and one output.
  const std::string expected = std::string("\xC8\0\0\0\0\0\0\0", 8) + header + "     " +
                               floats(h.bias) + floats({1.0f, 0.0f, 1.0f}) + floats(h.weight);
  EXPECT_EQ(bytes, expected);
}

TEST(HeadFile, MulticlassHeadHeaderAndInfo) {
  TempDir dir;
  FineTuneHead h = random_head(FineTuneTask::Multiclass, 3, 2);
  h.save(dir.file("h"));
  const std::string bytes = read_file(dir.file("h"));
  const std::string header =
      R"({"head.bias":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},)"
      R"("head.info":{"dtype":"F32","shape":[3],"data_offsets":[12,24]},)"
      R"("head.weight":{"dtype":"F32","shape":[3,512],"data_offsets":[24,6168]}})";
  // Rounds up to a multiple of eight. This header has 197 characters, two more than the binary one
  // because two offsets gain a digit, so it pads to 200 with three spaces.
  const size_t padded = (header.size() + 7) / 8 * 8;
  ASSERT_EQ(bytes.size(), 8 + padded + 6168);
  EXPECT_EQ(bytes.substr(8, header.size()), header);
  EXPECT_EQ(bytes.substr(8 + header.size(), padded - header.size()),
            std::string(padded - header.size(), ' '));
  // The info tensor follows the three biases, hence the offset of 12. It holds version 1, task 2
  // for multiclass, and three outputs.
  EXPECT_EQ(bytes.substr(8 + padded + 12, 12), floats({1.0f, 2.0f, 3.0f}));
}

TEST(HeadFile, RoundTripIsExact) {
  struct Case {
    FineTuneTask task;
    int outputs;
  };
  const Case kCases[] = {{FineTuneTask::Binary, 1},
                         {FineTuneTask::Regression, 1},
                         {FineTuneTask::Multiclass, 2},
                         {FineTuneTask::Multiclass, 17},
                         {FineTuneTask::Ranking, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(rt::task_name(c.task));
    TempDir dir;
    FineTuneHead h = random_head(c.task, c.outputs, 9);
    // Values whose bits a lossy path would change.
    h.weight[0] = -0.0f;
    // A subnormal value, which arithmetic in flush-to-zero mode would turn into 0.
    h.weight[1] = 1e-42f;
    h.bias[0] = std::numeric_limits<float>::max();
    h.save(dir.file("h"));
    // same_head compares bytes, so a negative zero that came back as positive zero would fail here
    // although the two compare equal as floats.
    EXPECT_TRUE(same_head(FineTuneHead::load(dir.file("h")), h));
  }
}

TEST(HeadFile, SaveFailures) {
  TempDir dir;
  FineTuneHead h = random_head(FineTuneTask::Binary, 1, 3);
  // save does not create parent directories; the error names the path the caller passed, not a
  // temporary one.
  const std::string missing = dir.file("no_dir/h.safetensors");
  EXPECT_EQ(error_of([&] { h.save(missing); }), "cannot create " + missing);

  // An invalid head is refused before anything is written, and a good file
  // already at the path is kept.
  vaduz_test::write_file(dir.file("h"), "keep");
  // Two outputs break the rule for a binary head, so the shape check fails while "keep" is still
  // in the file.
  FineTuneHead bad = h;
  bad.outputs = 2;
  EXPECT_EQ(error_of([&] { bad.save(dir.file("h")); }), "binary head must have exactly one output");
  EXPECT_EQ(read_file(dir.file("h")), "keep");

  // Replacing a file leaves no temporary file behind.
  h.save(dir.file("h"));
  EXPECT_EQ(read_file(dir.file("h")).size(), 2272u);
  // Counts what all the saves above left in the directory, the refused ones included. The one
  // entry allowed is "h" itself.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

// The shape is not checked against the number of values, so a caller must keep the two in step.
RawTensor f32_raw(const char* name, std::vector<int64_t> shape, const std::vector<float>& v) {
  return RawTensor{name, "F32", std::move(shape), floats(v)};
}

TEST(HeadFile, LoadRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> w1(512, 0.25f), w3(3 * 512, 0.25f);
  // Valid parts for a binary head. Most cases combine them with one spoiled tensor, so the error
  // can be traced to that tensor.
  const RawTensor weight1 = f32_raw("head.weight", {1, 512}, w1);
  const RawTensor bias1 = f32_raw("head.bias", {1}, {0.5f});
  // Argument order is version, task id, output count, as in the saved file.
  auto info = [](float a, float b, float c) { return f32_raw("head.info", {3}, {a, b, c}); };

  struct Case {
    const char* what;
    std::vector<RawTensor> tensors;
    const char* error;
  };
  // 1e10 and 2^32 do not fit a 32-bit int, and casting such floats, or NaN, is undefined, so load
  // has to check the range first. The case holding nothing but an info tensor of version 2 expects
  // the missing weight to be reported: tensors are looked up before the version is judged, and the
  // weight before the bias.
  const Case kCases[] = {
      {"version 2", {bias1, info(2, 0, 1), weight1}, "unsupported fine-tune checkpoint version"},
      {"version NaN",
       {bias1, info(nan, 0, 1), weight1},
       "unsupported fine-tune checkpoint version"},
      {"version inf",
       {bias1, info(inf, 0, 1), weight1},
       "unsupported fine-tune checkpoint version"},
      {"version 1.5 rounds to 2",
       {bias1, info(1.5f, 0, 1), weight1},
       "unsupported fine-tune checkpoint version"},
      {"info of four values",
       {bias1, f32_raw("head.info", {4}, {1, 0, 1, 0}), weight1},
       "unsupported fine-tune checkpoint version"},
      {"task 4", {bias1, info(1, 4, 1), weight1}, "bad fine-tune task id"},
      {"task -1", {bias1, info(1, -1, 1), weight1}, "bad fine-tune task id"},
      {"task 3.5 rounds to 4", {bias1, info(1, 3.5f, 1), weight1}, "bad fine-tune task id"},
      {"task NaN", {bias1, info(1, nan, 1), weight1}, "bad fine-tune task id"},
      {"task beyond int", {bias1, info(1, 1e10f, 1), weight1}, "bad fine-tune task id"},
      {"count NaN",
       {bias1, info(1, 0, nan), weight1},
       "fine-tune checkpoint tensor shape mismatch"},
      {"count -inf",
       {bias1, info(1, 0, -inf), weight1},
       "fine-tune checkpoint tensor shape mismatch"},
      {"count 2^32, beyond int",
       {bias1, info(1, 0, 4294967296.0f), weight1},
       "fine-tune checkpoint tensor shape mismatch"},
      {"count 2 for one output",
       {bias1, info(1, 0, 2), weight1},
       "fine-tune checkpoint tensor shape mismatch"},
      {"weight [1,384]",
       {bias1, info(1, 0, 1), f32_raw("head.weight", {1, 384}, std::vector<float>(384))},
       "fine-tune checkpoint tensor shape mismatch"},
      {"weight flat [512]",
       {bias1, info(1, 0, 1), f32_raw("head.weight", {512}, w1)},
       "fine-tune checkpoint tensor shape mismatch"},
      {"bias [1,1]",
       {f32_raw("head.bias", {1, 1}, {0.5f}), info(1, 0, 1), weight1},
       "fine-tune checkpoint tensor shape mismatch"},
      {"missing bias", {info(1, 0, 1), weight1}, "fine-tune checkpoint missing head.bias"},
      {"missing weight", {bias1, info(1, 0, 1)}, "fine-tune checkpoint missing head.weight"},
      {"missing info", {bias1, weight1}, "fine-tune checkpoint missing head.info"},
      {"info is checked first", {info(2, 0, 1)}, "fine-tune checkpoint missing head.weight"},
      {"F16 info",
       {bias1, RawTensor{"head.info", "F16", {3}, std::string(6, '\0')}, weight1},
       "head.info must be F32"},
      {"F16 bias",
       {RawTensor{"head.bias", "F16", {1}, std::string(2, '\0')}, info(1, 0, 1), weight1},
       "head.bias must be F32"},
      {"multiclass with one output",
       {bias1, info(1, 2, 1), weight1},
       "multiclass head needs at least two outputs"},
      {"no outputs",
       {f32_raw("head.bias", {0}, {}), info(1, 0, 0), f32_raw("head.weight", {0, 512}, {})},
       "fine-tune head has no outputs"},
      {"regression with three outputs",
       {f32_raw("head.bias", {3}, {1, 2, 3}), info(1, 1, 3), f32_raw("head.weight", {3, 512}, w3)},
       "regression head must have exactly one output"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The bytes are built directly because save refuses an invalid head and could not produce most
    // of these files.
    vaduz_test::write_file(dir.file("h"), vaduz_tools::safetensors_bytes(c.tensors));
    EXPECT_EQ(error_of([&] { FineTuneHead::load(dir.file("h")); }), c.error);
  }
}

TEST(HeadFile, LoadAcceptsBf16AndRoundedInfo) {
  // Info values are rounded half away from zero; BF16 tensors are widened.
  TempDir dir;
  std::string w;
  // bf16 is the upper half of a float: 0x3F80, stored low byte first, widens to 0x3F800000, which
  // is 1.0.
  for (int j = 0; j < 512; ++j) w += std::string("\x80\x3F", 2);  // bf16 1.0
  // The info rounds to version 1, task 1 and one output. The 0.5 matters: rounding half to even
  // would give version 0 and the load would be refused.
  const std::vector<RawTensor> tensors = {f32_raw("head.bias", {1}, {0.5f}),
                                          f32_raw("head.info", {3}, {0.5f, 1.49f, 1.4f}),
                                          RawTensor{"head.weight", "BF16", {1, 512}, w}};
  vaduz_test::write_file(dir.file("h"), vaduz_tools::safetensors_bytes(tensors));
  FineTuneHead h = FineTuneHead::load(dir.file("h"));
  EXPECT_EQ(h.task, FineTuneTask::Regression);
  EXPECT_EQ(h.outputs, 1);
  // Exact equality is fair because widening bf16 to float loses nothing.
  EXPECT_EQ(h.weight, std::vector<float>(512, 1.0f));
  EXPECT_EQ(h.bias, std::vector<float>{0.5f});
}

TEST(HeadFile, LoadPassesReaderErrorsOn) {
  TempDir dir;
  const std::string path = dir.file("absent");
  // The reader's message must arrive unchanged, with no fine-tune prefix added.
  EXPECT_EQ(error_of([&] { FineTuneHead::load(path); }), "cannot open " + path);
}

}  // namespace
