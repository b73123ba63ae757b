// The exported forward functions as a host calls them: argument checks and
// their messages, the error buffer, result layouts, profiling lines and
// concurrent callers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/forward.h"
#include "vaduz_u.h"

namespace {

using vaduz_test::CellSpec;

void* handle() {
  // Loaded on first use and then shared by all tests in the program, as a load is costly; the
  // static is initialized once even if threads race to it. A failed load is recorded by EXPECT,
  // because ASSERT cannot be used in a function that returns a value, and leaves the handle null.
  static void* h = [] {
    char err[256] = {};
    void* m = rt_model_load(vaduz_test::checkpoint_path(vaduz_tools::WeightKind::kI8).c_str(), err,
                            sizeof err);
    EXPECT_NE(m, nullptr) << err;
    return m;
  }();
  return h;
}

// The C handle points to an rt::Model, so the tests can run the C++ entry point on the same
// weights and compare it with the exported functions.
const rt::Model& model() { return *static_cast<const rt::Model*>(handle()); }

constexpr std::array<int64_t, 5> kNone{-1, -1, -1, -1, -1};

// Column ids 7, 3, 7, 3 (preparation reorders them to 1, 3, 0, 2) with two
// masked number cells, then a sequence without masked cells.
rt::Batch api_batch() {
  // Fields follow CellSpec: node, parents, column, table, sem, masked, padding, value. The masked
  // text cell at position 3 matters too, as its number prediction enters the per-sequence sums.
  // The second sequence has one cell and is padded to four, so B = 2, S = 4 and there are 8 slots.
  return vaduz_test::make_test_batch({{{1, kNone, 7, 0, 0, true, false, 1.0f},
                                       {1, kNone, 3, 0, 1, false, false, 0.0f},
                                       {2, {1, -1, -1, -1, -1}, 7, 0, 0, true, false, 2.0f},
                                       {2, {1, -1, -1, -1, -1}, 3, 0, 1, true, false, 0.0f}},
                                      {{5, kNone, 7, 0, 0, false, false, 4.0f}}},
                                     9);
}

// The argument list every entry point shares, from a batch.
struct Args {
  // Held by reference, so the batch must outlive the Args. B and S are copies, which lets a test
  // pass sizes that disagree with the arrays.
  const rt::Batch& b;
  int B, S;
  explicit Args(const rt::Batch& batch) : b(batch), B(batch.B), S(batch.S) {}
};

// Expands to the fourteen leading arguments after the model, in the order of the exported
// signatures. The parameter is evaluated many times, so pass a plain variable, not a call.
#define BATCH_ARGS(a)                                                                    \
  (a).B, (a).S, (a).b.node_ids.data(), (a).b.parent_ids.data(), (a).b.column_ids.data(), \
      (a).b.table_ids.data(), (a).b.is_padding.data(), (a).b.sem_types.data(),           \
      (a).b.is_masked.data(), (a).b.number_values.data(), (a).b.datetime_values.data(),  \
      (a).b.boolean_values.data(), (a).b.text_embeddings.data(),                         \
      (a).b.column_name_embeddings.data()

// The call takes just the error buffer and its size, so that the loop can repeat one failing call
// with several kinds of buffer.
struct ErrCase {
  const char* name;
  std::function<int(char*, size_t)> call;
  const char* message;
};

TEST(ForwardApi, ChecksReportTheirMessagesInOrder) {
  const rt::Batch b = api_batch();
  // The fill value is a marker: the loop at the end of the test fails if a rejected call changed
  // any element.
  std::vector<float> out(4096, -7.0f);
  float* o = out.data();
  void* m = handle();
  // Changes the sizes while the arrays stay as they were, so the call must fail before it reads
  // them by those sizes.
  auto with = [&](int B, int S) {
    Args a(b);
    a.B = B;
    a.S = S;
    return a;
  };
  const Args ok(b);
  const ErrCase cases[] = {
      {"forward B=0",
       [&](char* e, size_t n) {
         Args a = with(0, 4);
         return rt_forward(m, BATCH_ARGS(a), 1, o, e, n);
       },
       "B and S must be positive"},
      {"forward_ex S<0",
       [&](char* e, size_t n) {
         Args a = with(2, -1);
         return rt_forward_ex(m, BATCH_ARGS(a), 1, o, o, e, n);
       },
       "B and S must be positive"},
      {"device -1",
       [&](char* e, size_t n) { return rt_forward_device(m, BATCH_ARGS(ok), 1, -1, o, e, n); },
       "bad device id"},
      {"device 3",
       [&](char* e, size_t n) { return rt_forward_device(m, BATCH_ARGS(ok), 1, 3, o, e, n); },
       "bad device id"},
      {"device sizes first",
       [&](char* e, size_t n) {
         // Both the size and the device are bad here; the size message must win.
         Args a = with(0, 4);
         return rt_forward_device(m, BATCH_ARGS(a), 1, 9, o, e, n);
       },
       "B and S must be positive"},
      {"device mps",
       [&](char* e, size_t n) { return rt_forward_device(m, BATCH_ARGS(ok), 1, 1, o, e, n); },
       "rt: backend not compiled in: mps"},
      {"device cuda",
       [&](char* e, size_t n) { return rt_forward_device(m, BATCH_ARGS(ok), 1, 2, o, e, n); },
       "rt: backend not compiled in: cuda"},
      {"tokens mps",
       [&](char* e, size_t n) {
         return rt_forward_tokens_device(m, BATCH_ARGS(ok), 1, 1, o, e, n);
       },
       "rt: backend not compiled in: mps"},
      {"tokens 4",
       [&](char* e, size_t n) {
         return rt_forward_tokens_device(m, BATCH_ARGS(ok), 1, 4, o, e, n);
       },
       "bad device id"},
      {"targets null output before sizes",
       [&](char* e, size_t n) {
         // For target features the order differs: the null output is reported although B is 0 as
         // well.
         Args a = with(0, 4);
         return rt_encode_targets_device(m, BATCH_ARGS(a), 1, 0, nullptr, e, n);
       },
       "model and output features are required"},
      {"targets null model",
       [&](char* e, size_t n) {
         return rt_encode_targets_device(nullptr, BATCH_ARGS(ok), 1, 0, o, e, n);
       },
       "model and output features are required"},
      {"targets cuda",
       [&](char* e, size_t n) {
         // Target features have their own message for this device, unlike the plain forward call,
         // while mps below gives the general one.
         return rt_encode_targets_device(m, BATCH_ARGS(ok), 1, 2, o, e, n);
       },
       "target feature extraction is not implemented on CUDA"},
      {"targets bad device",
       [&](char* e, size_t n) {
         return rt_encode_targets_device(m, BATCH_ARGS(ok), 1, -3, o, e, n);
       },
       "bad device id"},
      {"targets mps",
       [&](char* e, size_t n) {
         return rt_encode_targets_device(m, BATCH_ARGS(ok), 1, 1, o, e, n);
       },
       "rt: backend not compiled in: mps"},
      {"null model",
       [&](char* e, size_t n) { return rt_forward(nullptr, BATCH_ARGS(ok), 1, o, e, n); },
       "model is required"},
      {"null model tokens",
       [&](char* e, size_t n) {
         return rt_forward_tokens_device(nullptr, BATCH_ARGS(ok), 1, 0, o, e, n);
       },
       "model is required"},
      {"null output",
       [&](char* e, size_t n) { return rt_forward(m, BATCH_ARGS(ok), 1, nullptr, e, n); },
       "output array is required"},
      {"null tokens output",
       [&](char* e, size_t n) {
         return rt_forward_tokens_device(m, BATCH_ARGS(ok), 1, 0, nullptr, e, n);
       },
       "output array is required"},
      {"null input",
       [&](char* e, size_t n) {
         // Spelled out because the macro cannot replace a single array with null; here it is the
         // datetime values.
         return rt_forward_device(m, ok.B, ok.S, b.node_ids.data(), b.parent_ids.data(),
                                  b.column_ids.data(), b.table_ids.data(), b.is_padding.data(),
                                  b.sem_types.data(), b.is_masked.data(), b.number_values.data(),
                                  nullptr, b.boolean_values.data(), b.text_embeddings.data(),
                                  b.column_name_embeddings.data(), 1, 0, o, e, n);
       },
       "input arrays are required"},
      {"sizes overflow",
       [&](char* e, size_t n) {
         // The product of the sizes is close to 2^62, while the arrays hold 8 slots, so the size
         // check has to come before any input is read.
         Args a = with(INT32_MAX, INT32_MAX);
         return rt_encode_targets_device(m, BATCH_ARGS(a), 1, 0, o, e, n);
       },
       "batch is too large"},
  };
  for (const ErrCase& c : cases) {
    // Must hold the longest message and its terminator; at 52 characters the CUDA one fits.
    char err[64];
    // Filling with 'x' makes an untouched byte distinguishable from a written zero.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(1, c.call(err, sizeof err)) << c.name;
    EXPECT_STREQ(err, c.message) << c.name;
    // The model family zero-fills the buffer after the message.
    for (size_t i = std::strlen(c.message); i < sizeof err; ++i) ASSERT_EQ(err[i], 0) << c.name;
    std::memset(err, 'x', sizeof err);
    // A size of 1 leaves room for the terminator alone, so the text is cut to nothing and the byte
    // after it must keep its 'x'.
    EXPECT_EQ(1, c.call(err, 1)) << c.name;
    EXPECT_EQ(err[0], 0) << c.name;
    EXPECT_EQ(err[1], 'x') << c.name;
    // The return code must still report failure when there is nowhere to write: first a null
    // buffer with a non-zero size, then a real pointer with size 0, which must leave the byte
    // alone.
    EXPECT_EQ(1, c.call(nullptr, sizeof err)) << c.name;
    EXPECT_EQ(1, c.call(err + 1, 0)) << c.name;
    EXPECT_EQ(err[1], 'x') << c.name;
  }
  for (float v : out) ASSERT_EQ(v, -7.0f) << "a failing call wrote output";
}

TEST(ForwardApi, ResultsAreCopiedOutPerFunction) {
  const rt::Batch b = api_batch();
  const Args a(b);
  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.decode_text = opts.target_features = true;
  // The expected values come from the C++ call, whose cells are in prepared order; the exported
  // functions are then checked against them.
  const rt::Output o = rt::forward(model(), b, opts);
  // Entry i names the caller's position, within its sequence, of the cell at prepared position i.
  // The first sequence is ordered by column id: positions 1 and 3 hold column 3, positions 0 and 2
  // hold column 7.
  ASSERT_EQ(o.source_positions, (std::vector<int64_t>{1, 3, 0, 2, 0, 1, 2, 3}));

  // Per cell, back in the caller's order (padding slots included).
  std::vector<float> tokens(8, NAN);
  char err[128] = {};
  ASSERT_EQ(0,
            rt_forward_tokens_device(handle(), BATCH_ARGS(a), 2, 0, tokens.data(), err, sizeof err))
      << err;
  for (size_t i = 0; i < 8; ++i) {
    // i / 4 selects the sequence and source_positions the cell inside it: i = 1 maps to 0 + 3 = 3,
    // and i = 5 to 4 + 1 = 5.
    const size_t caller = (i / 4) * 4 + o.source_positions[i];
    EXPECT_EQ(tokens[caller], o.predictions[i]) << i;
  }

  // Per sequence: the masked cells' predictions summed in prepared order.
  float masked[2];
  // Float addition depends on order and the comparison below is exact, so the terms are added in
  // the same order as in the call: prepared positions 1, 2 and 3, which are the caller's 3, 0 and
  // 2.
  masked[0] = 0.0f;
  for (size_t i = 0; i < 4; ++i)
    if (o.is_masked[i]) masked[0] += o.predictions[i];
  masked[1] = 0.0f;  // no masked cell
  std::vector<float> text(2 * 384, NAN), text_want(2 * 384, 0.0f);
  for (size_t i = 0; i < 8; ++i)
    if (o.is_masked[i])
      for (size_t j = 0; j < 384; ++j)
        text_want[(i / 4) * 384 + j] += o.text_predictions[i * 384 + j];
  float values[2] = {NAN, NAN};
  ASSERT_EQ(0, rt_forward_ex(handle(), BATCH_ARGS(a), 1, values, text.data(), err, sizeof err))
      << err;
  EXPECT_EQ(values[0], masked[0]);
  EXPECT_EQ(values[1], 0.0f);
  EXPECT_EQ(text, text_want);
  // The unary plus turns each captureless lambda into a plain function pointer; without it the
  // three would have different types and could not share one list. The calls pass 0, 2 and 2 after
  // the batch, against 1 above, and the sums must still be identical.
  const auto calls = {
      +[](const Args& a, float* v, char* e, size_t n) {
        return rt_forward(handle(), BATCH_ARGS(a), 0, v, e, n);
      },
      +[](const Args& a, float* v, char* e, size_t n) {
        // A null text output is accepted, and the values are still written.
        return rt_forward_ex(handle(), BATCH_ARGS(a), 2, v, nullptr, e, n);
      },
      +[](const Args& a, float* v, char* e, size_t n) {
        return rt_forward_device(handle(), BATCH_ARGS(a), 2, 0, v, e, n);
      },
  };
  for (auto call : calls) {
    float v[2] = {NAN, NAN};
    ASSERT_EQ(0, call(a, v, err, sizeof err)) << err;
    EXPECT_EQ(v[0], masked[0]);
    EXPECT_EQ(v[1], 0.0f);
  }

  std::vector<float> features(2 * 512, NAN);
  ASSERT_EQ(
      0, rt_encode_targets_device(handle(), BATCH_ARGS(a), 2, 0, features.data(), err, sizeof err))
      << err;
  // An exact comparison of both rows; the second belongs to the sequence without masked cells.
  EXPECT_EQ(features, o.target_features);
}

TEST(ForwardApi, ConcurrentHostThreadsBothGetTheirOwnResults) {
  const rt::Batch b1 = api_batch();
  // Given another shape than b1, one sequence padded to 6 slots against two of 4, so that state
  // shared between the callers would show up in the results.
  const rt::Batch b2 = vaduz_test::make_test_batch(
      {{{3, kNone, 1, 0, 0, true, false, 5.0f}, {3, kNone, 2, 0, 3, true, false, 1.0f}}}, 4, 6);
  const Args a1(b1), a2(b2);
  std::vector<float> want1(8), want2(6);
  char err[128] = {};
  // The expected results are computed one after the other before any thread starts, which leaves
  // concurrency as the difference under test.
  ASSERT_EQ(
      0, rt_forward_tokens_device(handle(), BATCH_ARGS(a1), 1, 0, want1.data(), err, sizeof err));
  ASSERT_EQ(
      0, rt_forward_tokens_device(handle(), BATCH_ARGS(a2), 1, 0, want2.data(), err, sizeof err));
  std::vector<float> got1(8), got2(6);
  // -1 means not yet run and lets the loops start. They stop at the first positive code, so a
  // later success cannot hide an earlier failure.
  int rc1 = -1, rc2 = -1;
  std::thread t1([&] {
    for (int i = 0; i < 3 && rc1 <= 0; ++i)
      rc1 = rt_forward_tokens_device(handle(), BATCH_ARGS(a1), 2, 0, got1.data(), nullptr, 0);
  });
  std::thread t2([&] {
    for (int i = 0; i < 3 && rc2 <= 0; ++i)
      rc2 = rt_forward_tokens_device(handle(), BATCH_ARGS(a2), 2, 0, got2.data(), nullptr, 0);
  });
  // Both threads must be joined before the codes and results are read, as nothing else
  // synchronizes access to them.
  t1.join();
  t2.join();
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(got1, want1);
  EXPECT_EQ(got2, want2);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps the name pointer itself, so the name must outlive the guard; a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer from getenv. had_
    // separates a variable that was unset from one set to an empty string.
    if (v != nullptr) old_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(ForwardDriver, ProfileLinesFollowTheVariable) {
  // Declared first so that the old setting returns even if the test leaves early.
  EnvGuard guard("RT_FORWARD_PROFILE");
  const rt::Batch b = api_batch();
  // "<prefix><digits>.<digit>ms\n"
  auto timing_line = [](const std::string& line, const std::string& prefix) {
    // The 6 is the length of the shortest valid ending, "0.0ms\n"; the check also keeps the substr
    // length below from wrapping.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 6) return false;
    const std::string num = line.substr(prefix.size(), line.size() - prefix.size() - 3);
    const size_t dot = num.find('.');
    // Requires a digit before the dot and exactly one after it: in "12.3" the dot is at 2 and 2 +
    // 2 equals the size 4.
    if (dot == std::string::npos || dot == 0 || dot + 2 != num.size()) return false;
    for (size_t i = 0; i < num.size(); ++i)
      if (i != dot && (num[i] < '0' || num[i] > '9')) return false;
    return line.compare(line.size() - 3, 3, "ms\n") == 0;
  };
  // The second check takes all the text after the first newline, so a missing or an extra line
  // fails too.
  auto two_lines = [&](const std::string& text) {
    const size_t nl = text.find('\n');
    return nl != std::string::npos &&
           timing_line(text.substr(0, nl + 1), "[rt-forward] prepare ") &&
           timing_line(text.substr(nl + 1), "[rt-forward] blocks  ");
  };
  struct Case {
    const char* value;  // null: unset
    rt::Device device;
    bool lines;
  };
  // All cases run in one process, so the variable must be looked up on each call, not remembered
  // from the first. An empty value still counts as set. In the mps case both lines must appear
  // although the call throws.
  const Case cases[] = {
      {nullptr, rt::Device::cpu, false},
      {"1", rt::Device::cpu, true},
      {"", rt::Device::cpu, true},
      {"1", rt::Device::mps, true},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("RT_FORWARD_PROFILE");
    } else {
      setenv("RT_FORWARD_PROFILE", c.value, 1);
    }
    rt::ForwardOpts opts;
    opts.device = c.device;
    opts.threads = 1;
    testing::internal::CaptureStderr();
    std::string error;
    // The exception is caught here so that the capture is always closed and its text can be
    // checked for the failing device as well.
    try {
      rt::forward(model(), b, opts);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const std::string text = testing::internal::GetCapturedStderr();
    if (c.lines) {
      EXPECT_TRUE(two_lines(text)) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    // An empty error also proves that the cpu cases did not throw.
    EXPECT_EQ(error, c.device == rt::Device::cpu ? "" : "rt: backend not compiled in: mps");
  }
}

}  // namespace
