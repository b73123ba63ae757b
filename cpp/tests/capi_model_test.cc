// The model family's C interface, called the way a host calls it: plain C
// types, buffers of exact sizes, null pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checkpoint_gen.h"
#include "testutil.h"
#include "vaduz_u.h"

namespace {

// The checkpoint is generated once for the whole suite and shared through static pointers, so
// tests must leave it unchanged and write variants under other file names.
class CapiModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vaduz_test::TempDir();
    vaduz_tools::CheckpointOptions o;
    o.kind = vaduz_tools::WeightKind::kQ4;
    // Kept in memory after writing so that a test can copy the list, extend it and save a variant.
    tensors_ = new std::vector<vaduz_tools::RawTensor>(vaduz_tools::model_tensors(o));
    vaduz_test::write_file(dir_->file("q4.safetensors"), vaduz_tools::safetensors_bytes(*tensors_));
  }
  static void TearDownTestSuite() {
    delete tensors_;
    delete dir_;
  }
  static vaduz_test::TempDir* dir_;
  static std::vector<vaduz_tools::RawTensor>* tensors_;
};
vaduz_test::TempDir* CapiModelTest::dir_ = nullptr;
std::vector<vaduz_tools::RawTensor>* CapiModelTest::tensors_ = nullptr;

TEST_F(CapiModelTest, LoadCountFree) {
  char err[128] = "untouched";
  void* m = rt_model_load(dir_->file("q4.safetensors").c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_STREQ(err, "untouched");  // success writes nothing
  // The architecture's tensors, Q4 matrices counted by logical columns.
  EXPECT_EQ(rt_model_num_params(m), 85564065);
  rt_model_free(m);

  // An extra tensor the forward pass never uses still counts.
  auto ts = *tensors_;
  // 3 x 5 F32 values take 15 * 4 = 60 bytes, matching the data supplied, and raise the expected
  // count by 15.
  ts.push_back({"extra", "F32", {3, 5}, std::string(60, '\0')});
  vaduz_test::write_file(dir_->file("extra.safetensors"), vaduz_tools::safetensors_bytes(ts));
  m = rt_model_load(dir_->file("extra.safetensors").c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_EQ(rt_model_num_params(m), 85564065 + 15);
  rt_model_free(m);
  // Freeing null must be accepted; the check is simply that the call returns.
  rt_model_free(nullptr);
}

TEST_F(CapiModelTest, ErrorBufferConvention) {
  const std::string path = dir_->file("absent.safetensors");
  const std::string msg = "cannot open " + path;

  char big[256];
  // Prefilled with a nonzero byte so that the zeros checked below can only come from the call.
  std::memset(big, 'x', sizeof big);
  EXPECT_EQ(rt_model_load(path.c_str(), big, sizeof big), nullptr);
  EXPECT_EQ(std::string(big), msg);
  for (size_t i = msg.size(); i < sizeof big; ++i) ASSERT_EQ(big[i], '\0') << i;  // zero fill

  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(rt_model_load(path.c_str(), small, sizeof small), nullptr);
  // Eight bytes hold seven characters and the terminator, so the message is cut to "cannot " but
  // still ends properly.
  EXPECT_EQ(std::string(small), msg.substr(0, 7));

  char one = 'x';
  // With one byte there is room for the terminator alone.
  EXPECT_EQ(rt_model_load(path.c_str(), &one, 1), nullptr);
  EXPECT_EQ(one, '\0');

  char none = 'x';
  // A size of zero forbids any write, even though the pointer is valid.
  EXPECT_EQ(rt_model_load(path.c_str(), &none, 0), nullptr);
  EXPECT_EQ(none, 'x');
  // A null buffer must be tolerated even when the stated size is not zero.
  EXPECT_EQ(rt_model_load(path.c_str(), nullptr, 100), nullptr);

  EXPECT_EQ(rt_model_load(nullptr, big, sizeof big), nullptr);
  // This is the text libstdc++ throws when a std::string is built from null, so the expectation is
  // tied to that library's wording.
  EXPECT_STREQ(big, "basic_string: construction from null is not valid");
}

TEST(CapiDeviceTest, Availability) {
  EXPECT_EQ(rt_device_available(0), 1);
  // Unavailable and negative device numbers both have to answer 0.
  for (int d : {1, 2, 3, -1}) EXPECT_EQ(rt_device_available(d), 0) << d;
}

}  // namespace
