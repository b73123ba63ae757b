// The exported head and training functions, called the way a host calls
// them: plain C types, exact buffer sizes, null pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "finetune/head.h"
#include "finetune_fixtures.h"
#include "testutil.h"
#include "vaduz_u.h"

namespace {

using finetune_test::decoder_model;
using finetune_test::random_floats;
using finetune_test::same_head;

// An error buffer pre-filled with garbage, so that the copy and the zero
// fill are both visible.
struct Err {
  char buf[128];
  // The fill holds no zero byte, so a call that leaves the buffer alone shows up as 128 x
  // characters in text(); strnlen keeps that read inside the buffer.
  Err() { std::memset(buf, 'x', sizeof buf); }
  std::string text() const { return std::string(buf, strnlen(buf, sizeof buf)); }
  bool zero_filled() const {
    // Scans from the terminator to the end. An untouched buffer has no terminator, so the loop
    // does not run and the result is true; the text comparison made beside this check is what
    // catches that case.
    for (size_t i = strnlen(buf, sizeof buf); i < sizeof buf; ++i)
      if (buf[i] != '\0') return false;
    return true;
  }
};

// The handle is a void pointer, which the default deleter cannot destroy, so ownership goes back
// through the C API. unique_ptr skips the deleter for a null handle, which the failed-create paths
// rely on.
struct HeadDeleter {
  void operator()(void* h) const { rt_finetune_head_free(h); }
};
using HeadPtr = std::unique_ptr<void, HeadDeleter>;

// Looks behind the opaque handle to compare its contents with the C++ class. The reference is
// borrowed and ends with the HeadPtr.
rt::FineTuneHead& head_of(const HeadPtr& h) { return *static_cast<rt::FineTuneHead*>(h.get()); }

TEST(FineTuneApi, CreateFailures) {
  auto model = decoder_model();
  struct Case {
    bool with_model;
    int task, n_outputs;
    const char* error;
  };
  // Task ids 4 and -1 sit just outside the valid range 0 to 3. The last two rows fix the order of
  // the count checks: a multiclass head with 0 outputs reports "no outputs", not "at least two".
  const Case kCases[] = {
      {false, 0, 1, "model is required"},
      {true, 4, 1, "bad fine-tune task id"},
      {true, -1, 1, "bad fine-tune task id"},
      {true, 2, 1, "multiclass head needs at least two outputs"},
      {true, 2, 0, "fine-tune head has no outputs"},
      {true, 2, -2, "fine-tune head has no outputs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    Err err;
    void* h = rt_finetune_head_create(c.with_model ? model.get() : nullptr, c.task, c.n_outputs,
                                      nullptr, err.buf, sizeof err.buf);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(err.zero_filled());
  }
}

TEST(FineTuneApi, CreateQueryAndFree) {
  auto model = decoder_model();
  Err err;
  for (int task : {0, 1, 3}) {
    // Five outputs are requested, yet the single-output tasks 0, 1 and 3 must still produce a head
    // with one.
    HeadPtr h(rt_finetune_head_create(model.get(), task, 5, nullptr, err.buf, sizeof err.buf));
    ASSERT_NE(h, nullptr) << err.text();
    EXPECT_EQ(rt_finetune_head_task(h.get()), task);
    EXPECT_EQ(rt_finetune_head_outputs(h.get()), 1);
  }
  // Four classes with 384 floats each, laid out one class after another.
  std::vector<float> ce = random_floats(4 * 384, 3);
  HeadPtr h(rt_finetune_head_create(model.get(), 2, 4, ce.data(), err.buf, sizeof err.buf));
  ASSERT_NE(h, nullptr) << err.text();
  EXPECT_EQ(rt_finetune_head_task(h.get()), 2);
  EXPECT_EQ(rt_finetune_head_outputs(h.get()), 4);
  // The C++ factory gets the same inputs and the results are compared bit for bit, so the C
  // function may not alter or reorder anything on the way.
  EXPECT_TRUE(same_head(head_of(h), rt::FineTuneHead::from_model(
                                        *model, rt::FineTuneTask::Multiclass, 4, ce.data())));

  // Null queries have fixed answers: -1 for the task, because 0 is a real task id, and 0 for the
  // outputs. Freeing null must do nothing.
  EXPECT_EQ(rt_finetune_head_task(nullptr), -1);
  EXPECT_EQ(rt_finetune_head_outputs(nullptr), 0);
  rt_finetune_head_free(nullptr);
}

TEST(FineTuneApi, PredictWritesRowsTimesOutputs) {
  auto model = decoder_model();
  std::vector<float> ce = random_floats(3 * 384, 4);
  Err err;
  HeadPtr h(rt_finetune_head_create(model.get(), 2, 3, ce.data(), err.buf, sizeof err.buf));
  ASSERT_NE(h, nullptr);
  std::vector<float> x = random_floats(2 * 512, 5);
  // Two rows times three outputs fill six slots; the seventh holds a sentinel that reveals a write
  // past the exact size.
  std::vector<float> out(7, -9.0f);
  ASSERT_EQ(rt_finetune_head_predict(h.get(), 2, x.data(), out.data(), err.buf, sizeof err.buf), 0)
      << err.text();
  std::vector<float> want = head_of(h).predict(x.data(), 2);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), want);
  EXPECT_EQ(out[6], -9.0f);

  struct Case {
    bool head, out;
    int rows;
    bool features;
    const char* error;
  };
  // Each row spoils one argument of an otherwise valid call: the head, the output, the row count,
  // then the features.
  const Case kCases[] = {
      {false, true, 2, true, "head and output are required"},
      {true, false, 2, true, "head and output are required"},
      {true, true, -1, true, "invalid prediction features"},
      {true, true, 2, false, "invalid prediction features"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    Err e;
    std::vector<float> o(6, -9.0f);
    EXPECT_EQ(rt_finetune_head_predict(c.head ? h.get() : nullptr, c.rows,
                                       c.features ? x.data() : nullptr, c.out ? o.data() : nullptr,
                                       e.buf, sizeof e.buf),
              1);
    EXPECT_EQ(e.text(), c.error);
    // A refused call must leave the caller's output as it was, with no partial rows.
    EXPECT_EQ(o, std::vector<float>(6, -9.0f));
  }
}

TEST(FineTuneApi, SaveLoadAndReparameterize) {
  auto model = decoder_model();
  vaduz_test::TempDir dir;
  const std::string path = dir.file("head.safetensors");
  Err err;
  HeadPtr h(rt_finetune_head_create(model.get(), 1, 1, nullptr, err.buf, sizeof err.buf));
  ASSERT_NE(h, nullptr);

  // std is drawn from [0.5, 2) and so is strictly positive, while mean spans [-1, 1) and includes
  // negatives. The swapped-argument case further down depends on both.
  std::vector<float> mean = random_floats(512, 6), std = random_floats(512, 7, 0.5f, 2.0f);
  // The expected head is copied and transformed before the C call, because that call changes the
  // original in place.
  rt::FineTuneHead want = head_of(h);
  want.reparameterize_for_standardized_features(mean.data(), std.data());
  ASSERT_EQ(rt_finetune_head_reparameterize_standardized(h.get(), mean.data(), std.data(), err.buf,
                                                         sizeof err.buf),
            0);
  EXPECT_TRUE(same_head(head_of(h), want));

  ASSERT_EQ(rt_finetune_head_save(h.get(), path.c_str(), err.buf, sizeof err.buf), 0);
  HeadPtr back(rt_finetune_head_load(path.c_str(), err.buf, sizeof err.buf));
  ASSERT_NE(back, nullptr) << err.text();
  EXPECT_TRUE(same_head(head_of(back), head_of(h)));

  // The directory "none" is not created, so saving and loading below it must both fail at opening
  // the file.
  std::string bad_dir = dir.file("none/h");
  struct Case {
    // The functions under test return either an int or a pointer. Each lambda reduces its call to
    // 1 for failure, so one loop can check them all.
    std::function<int(char*, size_t)> call;
    std::string error;
  };
  const Case kCases[] = {
      {[&](char* e, size_t n) { return rt_finetune_head_save(nullptr, path.c_str(), e, n); },
       "head and path are required"},
      {[&](char* e, size_t n) { return rt_finetune_head_save(h.get(), nullptr, e, n); },
       "head and path are required"},
      {[&](char* e, size_t n) { return rt_finetune_head_save(h.get(), bad_dir.c_str(), e, n); },
       "cannot create " + bad_dir},
      {[&](char* e, size_t n) { return rt_finetune_head_load(nullptr, e, n) == nullptr ? 1 : 0; },
       "checkpoint path is required"},
      {[&](char* e, size_t n) {
         return rt_finetune_head_load(bad_dir.c_str(), e, n) == nullptr ? 1 : 0;
       },
       "cannot open " + bad_dir},
      {[&](char* e, size_t n) {
         return rt_finetune_head_reparameterize_standardized(nullptr, mean.data(), std.data(), e,
                                                             n);
       },
       "fine-tune head is required"},
      {[&](char* e, size_t n) {
         return rt_finetune_head_reparameterize_standardized(h.get(), std.data(), mean.data(), e,
                                                             n);  // mean as std: negatives
       },
       "feature statistics must be finite and std > 0"},
  };
  // Taken after the successful reparameterization, so the comparison after the loop shows that the
  // refused calls, including the one with bad statistics, left the head alone.
  const rt::FineTuneHead before = head_of(h);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    Err e;
    EXPECT_EQ(c.call(e.buf, sizeof e.buf), 1);
    EXPECT_EQ(e.text(), c.error);
  }
  EXPECT_TRUE(same_head(head_of(h), before));
}

// The message is cut to fit and always terminated.
TEST(FineTuneApi, ShortErrorBuffers) {
  // A one-byte buffer has room for the terminator and nothing else, so the message shrinks to an
  // empty string.
  char one[1] = {'x'};
  EXPECT_EQ(rt_finetune_head_create(nullptr, 0, 1, nullptr, one, 1), nullptr);
  EXPECT_EQ(one[0], '\0');
  char five[5];
  std::memset(five, 'x', 5);
  // Five bytes hold four characters and the terminator, which cuts "head and path are required" to
  // "head".
  EXPECT_EQ(rt_finetune_head_save(nullptr, nullptr, five, 5), 1);
  EXPECT_EQ(std::string(five), "head");
  // A null buffer with a nonzero size must still return the failure code, without a write through
  // the pointer.
  EXPECT_EQ(rt_finetune_head_save(nullptr, nullptr, nullptr, 64), 1);
}

// Expects a build without the Metal backend. The arguments are valid, one row of 512 features with
// one label, so the missing backend is the error that remains.
TEST(FineTuneApi, HeadFitReportsMissingBackend) {
  auto model = decoder_model();
  Err err;
  HeadPtr h(rt_finetune_head_create(model.get(), 0, 1, nullptr, err.buf, sizeof err.buf));
  const rt::FineTuneHead before = head_of(h);
  std::vector<float> x(512, 1.0f), y(1, 1.0f);
  std::vector<int32_t> labels(1, 1);
  // The three result slots start at different negative values, so a write to the wrong one is
  // visible as well.
  float a = -1, b = -2;
  double c = -3;
  EXPECT_EQ(rt_finetune_head_fit_metal(h.get(), 1, x.data(), y.data(), labels.data(), 0, 3, 0.1f,
                                       0.0f, &a, &b, &c, err.buf, sizeof err.buf),
            1);
  EXPECT_EQ(err.text(), "Metal fine-tuning backend was not compiled");
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -2);
  EXPECT_EQ(c, -3);
  EXPECT_TRUE(same_head(head_of(h), before));

  // Argument checks come before the backend check: a null head is reported as such even though the
  // backend is missing too. The null result pointers must not disturb this.
  Err e2;
  EXPECT_EQ(rt_finetune_head_fit_metal(nullptr, 1, x.data(), y.data(), labels.data(), 0, 3, 0.1f,
                                       0.0f, nullptr, nullptr, nullptr, e2.buf, sizeof e2.buf),
            1);
  EXPECT_EQ(e2.text(), "fine-tune head is required");
}

// One cell of one sequence: the smallest batch the full-model functions take.
struct OneCell {
  // With B and S equal to 1, each scalar serves as an array of one element and is passed by
  // address. The cell needs five parents entries and 384 floats each for text and colname.
  int64_t node = 0, col = 0, table = 0, sem = 0;
  int64_t parents[5] = {-1, -1, -1, -1, -1};
  uint8_t pad = 0, masked = 1;
  float num = 1, dt = 0, boolean = 0;
  std::vector<float> text = std::vector<float>(384, 0.0f);
  std::vector<float> colname = std::vector<float>(384, 0.0f);
};

TEST(FineTuneApi, FullModelTrainingReportsMissingBackend) {
  auto model = decoder_model();
  OneCell c;
  const std::string kNoBackend = "full-model Metal fine-tuning backend was not compiled";
  // The four combinations pin the order of checks. A null model wins over B = 0, B = 0 wins over
  // the missing backend, and the backend error appears once the arguments are in order.
  for (int B : {1, 0}) {
    for (bool with_model : {true, false}) {
      SCOPED_TRACE(testing::Message() << "B=" << B << " model=" << with_model);
      void* m = with_model ? model.get() : nullptr;
      const std::string want = !with_model ? "model is required"
                               : B == 0    ? "B and S must be positive"
                                           : kNoBackend;
      // These slots are shared by the three calls below and checked once after them, so a write by
      // one of the calls is caught.
      float f1 = -1, f2 = -2;
      int64_t i64 = -3;
      int32_t i1 = -4, i2 = -5;
      double d = -6;
      // One buffer per call, so a message left by an earlier call cannot satisfy a later check.
      Err e1, e2, e3;
      EXPECT_EQ(rt_model_finetune_step_metal(m, B, 1, &c.node, c.parents, &c.col, &c.table, &c.pad,
                                             &c.sem, &c.masked, &c.num, &c.dt, &c.boolean,
                                             c.text.data(), c.colname.data(), 1e-3f, 0.0f, 1.0f,
                                             &f1, &f2, &i64, &d, e1.buf, sizeof e1.buf),
                1);
      EXPECT_EQ(e1.text(), want);
      EXPECT_EQ(rt_model_finetune_microbatch_metal(
                    m, B, 1, &c.node, c.parents, &c.col, &c.table, &c.pad, &c.sem, &c.masked,
                    &c.num, &c.dt, &c.boolean, c.text.data(), c.colname.data(), 1e-3f, 0.0f, 1.0f,
                    1, &f1, &f2, &i64, &i1, &i2, &d, e2.buf, sizeof e2.buf),
                1);
      EXPECT_EQ(e2.text(), want);
      EXPECT_EQ(rt_model_finetune_gradient_check_metal(
                    m, B, 1, &c.node, c.parents, &c.col, &c.table, &c.pad, &c.sem, &c.masked,
                    &c.num, &c.dt, &c.boolean, c.text.data(), c.colname.data(), 1e-2f, &f1, &f2,
                    &i1, e3.buf, sizeof e3.buf),
                1);
      EXPECT_EQ(e3.text(), want);
      // No result slot is touched by a failed call.
      EXPECT_EQ(f1, -1);
      EXPECT_EQ(f2, -2);
      EXPECT_EQ(i64, -3);
      EXPECT_EQ(i1, -4);
      EXPECT_EQ(i2, -5);
      EXPECT_EQ(d, -6);
    }
  }
}

TEST(FineTuneApi, OptimizerFunctions) {
  auto model = decoder_model();
  struct Case {
    bool model, path;
    const char* error;
  };
  const Case kCases[] = {
      {false, true, "model and optimizer path are required"},
      {true, false, "model and optimizer path are required"},
      {true, true, "full-model Metal fine-tuning backend was not compiled"},
  };
  for (const Case& c : kCases) {
    void* m = c.model ? model.get() : nullptr;
    // With model and path both present, the missing backend is the expected error for save and
    // load alike, not a complaint about the file.
    const char* p = c.path ? "/tmp/opt.state" : nullptr;
    Err e1, e2;
    EXPECT_EQ(rt_model_finetune_optimizer_save(m, p, e1.buf, sizeof e1.buf), 1);
    EXPECT_EQ(e1.text(), c.error);
    EXPECT_EQ(rt_model_finetune_optimizer_load(m, p, e2.buf, sizeof e2.buf), 1);
    EXPECT_EQ(e2.text(), c.error);
  }

  rt_model_finetune_reset_optimizer(nullptr);
  rt_model_finetune_reset_optimizer(model.get());  // already empty
  EXPECT_EQ(model->optimizer_state, nullptr);
  // An int is enough here because the test is about ownership. The count is two once the model
  // shares the pointer and must be back to one after the reset, which a leaked reference would
  // prevent.
  auto state = std::make_shared<int>(5);
  model->optimizer_state = state;
  rt_model_finetune_reset_optimizer(model.get());
  EXPECT_EQ(model->optimizer_state, nullptr);
  EXPECT_EQ(state.use_count(), 1);  // the model let go of it

  // Agrees with the errors expected above: a host can ask for this flag before it tries to train.
  EXPECT_EQ(rt_full_finetune_available(), 0);
}

}  // namespace
