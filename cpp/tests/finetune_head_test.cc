// Fine-tune heads: shape rules, creation from a model's decoders, prediction
// on every kernel against a double-precision loop, re-parameterisation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "finetune/head.h"
#include "finetune/kernels.h"
#include "finetune_fixtures.h"

namespace {

using finetune_test::decoder_model;
using finetune_test::random_floats;
using finetune_test::random_head;
using finetune_test::reference_output;
using finetune_test::same_head;
using rt::FineTuneHead;
using rt::FineTuneTask;

// Returns the message of a std::runtime_error, or "(no error)" when the call completes, so valid
// and failing cases can share one table. Other exception types escape and fail the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// The array of 8 is the capacity offered to head_kernels, and the returned count says how many
// entries were filled. Those are copied out, so the result does not depend on the local array.
std::vector<rt::math::HeadKernel> kernels() {
  rt::math::HeadKernel all[8];
  int n = rt::math::head_kernels(all, 8);
  return std::vector<rt::math::HeadKernel>(all, all + n);
}

TEST(FineTuneHead, TaskNames) {
  EXPECT_STREQ(rt::task_name(FineTuneTask::Binary), "binary");
  EXPECT_STREQ(rt::task_name(FineTuneTask::Regression), "regression");
  EXPECT_STREQ(rt::task_name(FineTuneTask::Multiclass), "multiclass");
  EXPECT_STREQ(rt::task_name(FineTuneTask::Ranking), "ranking");
  // Ids on either side of 0 to 3 get a fallback name instead of a null pointer. The same word
  // appears in the error that ValidateShape expects for task 9.
  EXPECT_STREQ(rt::task_name(static_cast<FineTuneTask>(4)), "unknown");
  EXPECT_STREQ(rt::task_name(static_cast<FineTuneTask>(-1)), "unknown");
}

TEST(FineTuneHead, ValidateShape) {
  struct Case {
    int task;
    int outputs;
    size_t weights, biases;
    const char* error;  // nullptr: valid
  };
  // A valid head has outputs * 512 weights and one bias per output. The shape mismatch rows miss
  // by one: 511 weights for one output, no bias for one output, or two biases for three outputs.
  const Case kCases[] = {
      {0, 1, 512, 1, nullptr},
      {2, 2, 1024, 2, nullptr},
      {3, 1, 512, 1, nullptr},
      {0, 0, 0, 0, "fine-tune head has no outputs"},
      {2, -3, 0, 0, "fine-tune head has no outputs"},
      {2, 1, 512, 1, "multiclass head needs at least two outputs"},
      {0, 2, 1024, 2, "binary head must have exactly one output"},
      {1, 3, 1536, 3, "regression head must have exactly one output"},
      {3, 2, 1024, 2, "ranking head must have exactly one output"},
      {9, 2, 1024, 2, "unknown head must have exactly one output"},
      // The count rules come first: a wrong count with wrong tensors names the count.
      {1, 2, 0, 0, "regression head must have exactly one output"},
      {1, 1, 511, 1, "fine-tune head tensor shape mismatch"},
      {1, 1, 512, 0, "fine-tune head tensor shape mismatch"},
      {2, 3, 1536, 2, "fine-tune head tensor shape mismatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.task << "/" << c.outputs);
    FineTuneHead h;
    h.task = static_cast<FineTuneTask>(c.task);
    h.outputs = c.outputs;
    h.weight.assign(c.weights, 0.5f);
    h.bias.assign(c.biases, 0.5f);
    EXPECT_EQ(error_of([&] { rt::validate_shape(h); }), c.error ? c.error : "(no error)");
  }
}

TEST(FineTuneHead, FromModelSingleOutputCopiesNumberDecoder) {
  auto m = decoder_model();
  // Class embeddings for three outputs are passed on purpose: a single-output task must ignore
  // both them and the requested count.
  const std::vector<float> ce = random_floats(3 * 384, 5);  // ignored for these tasks
  for (FineTuneTask task :
       {FineTuneTask::Binary, FineTuneTask::Regression, FineTuneTask::Ranking}) {
    SCOPED_TRACE(rt::task_name(task));
    FineTuneHead h = FineTuneHead::from_model(*m, task, 3, ce.data());
    EXPECT_EQ(h.task, task);
    ASSERT_EQ(h.outputs, 1);
    EXPECT_TRUE(finetune_test::same_bits(h.weight, m->tensors.at("dec_dict.number.weight").f32));
    EXPECT_TRUE(finetune_test::same_bits(h.bias, m->tensors.at("dec_dict.number.bias").f32));

    // The head computes the number decoder: dot(row, w) + b.  Tolerance: the
    // worst-case float error of 513 additions, 513 * 2^-24 of the sum of
    // absolute terms.
    std::vector<float> x = random_floats(512, 11);
    // bound receives the sum of absolute terms, so the tolerance grows with the size of the inputs
    // and not with a result that cancellation may have made small. 513 * 2^-24 is about 3.06e-5,
    // hence the 3.1e-5 below.
    double bound = 0;
    double want = reference_output(h, x.data(), 0, &bound);
    EXPECT_NEAR(h.predict(x.data(), 1).at(0), want, 3.1e-5 * bound);
  }
}

TEST(FineTuneHead, FromModelMulticlass) {
  auto m = decoder_model();
  const int n = 3;
  // The range [-2, 3) gives embeddings far from unit length, so a missing normalization would show
  // in every nonzero class.
  std::vector<float> ce = random_floats(n * 384, 21, -2.0f, 3.0f);
  std::fill(ce.begin() + 384, ce.begin() + 768, 0.0f);  // class 1: all zeros

  FineTuneHead h = FineTuneHead::from_model(*m, FineTuneTask::Multiclass, n, ce.data());
  ASSERT_EQ(h.outputs, n);
  ASSERT_EQ(h.weight.size(), n * 512u);
  // The text decoder is a 384 by 512 matrix stored by rows with one bias per row. The loops below
  // recompute the expected head from it.
  const float* wt = m->dec_text.weight;
  const float* bt = m->dec_text.bias;
  for (int k = 0; k < n; ++k) {
    const float* e = ce.data() + k * 384;
    double s = 0;
    for (int j = 0; j < 384; ++j) s += double(e[j]) * e[j];
    // Scales the embedding to length one. The floor handles the all-zero class: r becomes 1 /
    // sqrt(1e-20) = 1e10, and 1e10 times zero is still zero, where dividing by a zero length would
    // give NaN.
    double r = 1.0 / std::sqrt(std::max(s, 1e-20));
    double b = 0, babs = 0;
    // The bias of a class is its normalized embedding dotted with the decoder's bias. babs adds up
    // the absolute terms and sets the tolerance.
    for (int j = 0; j < 384; ++j) b += r * e[j] * bt[j], babs += std::fabs(r * e[j] * bt[j]);
    // Sums are formed in double and rounded once: allow a few float ulps of
    // the sum of absolute terms.
    EXPECT_NEAR(h.bias[k], b, 4e-7 * babs + 1e-30) << k;
    for (int i = 0; i < 512; ++i) {
      double w = 0, wabs = 0;
      for (int j = 0; j < 384; ++j) {
        // Entry i of a class row is the normalized embedding dotted with column i of the decoder,
        // so the class score equals the decoded text vector dotted with the embedding.
        double p = r * e[j] * wt[j * 512 + i];
        w += p;
        wabs += std::fabs(p);
      }
      ASSERT_NEAR(h.weight[k * 512 + i], w, 4e-7 * wabs + 1e-30) << k << "," << i;
    }
  }
  // Class 1 starts at weight 512. Its row must be exactly zero, which is stricter than the
  // tolerance used in the loop.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(h.weight[512 + i], 0.0f);
  EXPECT_EQ(h.bias[1], 0.0f);

  // Without embeddings, a multiclass head still gets its full size and starts at zero.
  FineTuneHead zero = FineTuneHead::from_model(*m, FineTuneTask::Multiclass, 4, nullptr);
  EXPECT_EQ(zero.outputs, 4);
  EXPECT_EQ(zero.weight, std::vector<float>(4 * 512, 0.0f));
  EXPECT_EQ(zero.bias, std::vector<float>(4, 0.0f));
}

TEST(FineTuneHead, FromModelFailures) {
  auto m = decoder_model();
  struct Case {
    int n_outputs;
    const char* error;
  };
  // Null embeddings are allowed, as the previous test shows, so the count is the single thing
  // wrong in these rows.
  const Case kCases[] = {
      {1, "multiclass head needs at least two outputs"},
      {0, "fine-tune head has no outputs"},
      {-5, "fine-tune head has no outputs"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(error_of([&] {
                FineTuneHead::from_model(*m, FineTuneTask::Multiclass, c.n_outputs, nullptr);
              }),
              c.error);
  }
  // A default-constructed model has no number decoder view, which a binary head needs. The failure
  // must be an error and not a read through a null pointer.
  rt::Model empty;  // no decoders loaded
  EXPECT_EQ(error_of([&] { FineTuneHead::from_model(empty, FineTuneTask::Binary, 1, nullptr); }),
            "model has no number decoder of width 512");
}

// Rows and outputs that cover full blocks, short blocks and both tails.
TEST(FineTuneHead, PredictMatchesPlainLoopOnEveryKernel) {
  // Blocks are four rows by eight outputs. The rows give short blocks (1, 3), a full one (4) and
  // full ones with a tail (5 = 4 + 1, 9 = 4 + 4 + 1). The outputs do the same, up to 17 = 8 + 8 +
  // 1.
  const int kRows[] = {1, 3, 4, 5, 9};
  const int kOutputs[] = {1, 3, 8, 9, 17};
  // Made once for the largest row count; smaller counts read the leading rows.
  const std::vector<float> features = random_floats(9 * 512, 31, -2.0f, 2.0f);
  for (const rt::math::HeadKernel& kernel : kernels()) {
    for (int outputs : kOutputs) {
      FineTuneTask task = outputs == 1 ? FineTuneTask::Binary : FineTuneTask::Multiclass;
      FineTuneHead h = random_head(task, outputs, 40 + outputs);
      for (int rows : kRows) {
        SCOPED_TRACE(testing::Message()
                     << kernel.name << " outputs=" << outputs << " rows=" << rows);
        // One slot more than the results need, pre-filled so that an overrun changes it.
        std::vector<float> out(rows * outputs + 1, -7.0f);
        h.predict_into(features.data(), rows, out.data(), kernel);
        for (int r = 0; r < rows; ++r) {
          for (int k = 0; k < outputs; ++k) {
            double bound = 0;
            double want = reference_output(h, features.data() + r * 512, k, &bound);
            // Any summation order of 513 float terms: |error| <= 513 * 2^-24 * bound.
            ASSERT_NEAR(out[r * outputs + k], want, 3.1e-5 * bound) << r << "," << k;
          }
        }
        EXPECT_EQ(out[rows * outputs], -7.0f);  // nothing written past the end
      }
    }
  }
}

// A row's outputs do not depend on the rows around it or on where a block
// boundary falls.
TEST(FineTuneHead, PredictIsIndependentOfBatchComposition) {
  const int rows = 11;
  const std::vector<float> features = random_floats(rows * 512, 32);
  for (const rt::math::HeadKernel& kernel : kernels()) {
    for (int outputs : {1, 9}) {
      SCOPED_TRACE(testing::Message() << kernel.name << " outputs=" << outputs);
      FineTuneHead h = random_head(
          outputs == 1 ? FineTuneTask::Regression : FineTuneTask::Multiclass, outputs, 50);
      std::vector<float> all(rows * outputs);
      h.predict_into(features.data(), rows, all.data(), kernel);
      // Slides short windows over the same rows. The window of 5 at row 3 covers rows 3 to 7: row
      // 3 closes the first block of four in the full run but opens the first block here. Windows
      // that would pass row 10 are skipped.
      for (int start = 0; start < rows; ++start) {
        for (int len : {1, 2, 3, 5}) {
          if (start + len > rows) continue;
          std::vector<float> part(len * outputs);
          h.predict_into(features.data() + start * 512, len, part.data(), kernel);
          // Compares bytes, not nearness: a kernel that summed tail rows in another order would
          // pass a tolerance check and still make a row's score depend on its batch.
          ASSERT_EQ(std::memcmp(part.data(), all.data() + start * outputs, part.size() * 4), 0)
              << start << "+" << len;
        }
      }
    }
  }
}

TEST(FineTuneHead, PredictArguments) {
  FineTuneHead h = random_head(FineTuneTask::Binary, 1, 3);
  const std::vector<float> x = random_floats(512, 4);
  // Zero rows is a valid request with an empty result, unlike a negative count.
  EXPECT_TRUE(h.predict(x.data(), 0).empty());
  EXPECT_EQ(h.predict(x.data(), 1).size(), 1u);
  EXPECT_EQ(error_of([&] { h.predict(x.data(), -1); }), "invalid prediction features");
  EXPECT_EQ(error_of([&] { h.predict(nullptr, 1); }), "invalid prediction features");
  // Now the shape, the pointer and the row count are all wrong, and the shape error has to win.
  h.outputs = 2;  // the shape is checked first
  EXPECT_EQ(error_of([&] { h.predict(nullptr, -1); }), "binary head must have exactly one output");
}

TEST(FineTuneHead, ReparameterizeDoublesWeightsAndShiftsBias) {
  FineTuneHead h = random_head(FineTuneTask::Multiclass, 3, 60);
  const FineTuneHead old = h;
  // The transformation is w' = w * std and b' = b + sum of w * mean. With mean 1 and std 2, the
  // weights double and the bias grows by the plain sum of the old weights.
  std::vector<float> mean(512, 1.0f), std(512, 2.0f);
  h.reparameterize_for_standardized_features(mean.data(), std.data());
  for (int k = 0; k < 3; ++k) {
    // mag adds up the absolute terms. Rounding to float once costs at most about 6e-8 relative,
    // which the 1e-7 * mag below covers.
    double sum = old.bias[k], mag = std::fabs(old.bias[k]);
    for (int j = 0; j < 512; ++j) {
      // Exact equality holds because doubling these floats causes no rounding.
      ASSERT_EQ(h.weight[k * 512 + j], 2.0f * old.weight[k * 512 + j]);
      sum += old.weight[k * 512 + j];
      mag += std::fabs(old.weight[k * 512 + j]);
    }
    // Accumulated in double and rounded once.
    EXPECT_NEAR(h.bias[k], sum, 1e-7 * mag) << k;
  }
}

// On standardised rows the new head gives what the old head gave on raw rows.
TEST(FineTuneHead, ReparameterizedHeadReadsStandardizedRows) {
  FineTuneHead h = random_head(FineTuneTask::Multiclass, 5, 70);
  const FineTuneHead old = h;
  const std::vector<float> mean = random_floats(512, 71, -3.0f, 3.0f);
  // The lower limit of 0.1 keeps every std positive, as the method requires, and keeps the
  // divisions below from blowing up.
  const std::vector<float> std = random_floats(512, 72, 0.1f, 4.0f);
  h.reparameterize_for_standardized_features(mean.data(), std.data());
  const int rows = 6;
  std::vector<float> x = random_floats(rows * 512, 73, -5.0f, 5.0f), z(x.size());
  // Rows are stored back to back, so i % 512 is the feature column: i = 513 is column 1 of row 1.
  for (size_t i = 0; i < x.size(); ++i) z[i] = (x[i] - mean[i % 512]) / std[i % 512];
  std::vector<float> got = h.predict(z.data(), rows);
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < 5; ++k) {
      double bound = 0;
      // The reference uses the old head on raw rows, while got uses the new head on standardized
      // ones. They agree because x = z * std + mean turns w * x + b into (w * std) * z + (b + w *
      // mean).
      double want = reference_output(old, x.data() + r * 512, k, &bound);
      // z carries one rounding per element and the new weights one more;
      // the float dot product adds its own: a few 1e-6 of the term sizes.
      EXPECT_NEAR(got[r * 5 + k], want, 4e-5 * bound) << r << "," << k;
    }
  }
}

TEST(FineTuneHead, ReparameterizeRejectsBadStatisticsAndKeepsHead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    // Position of the one bad statistic. The cases include 0 and 511, so a check that misses
    // either end of the array fails.
    int index;
    float mean, std;
  };
  // Negative zero equals zero and so is not greater than zero. NaN fails every ordered comparison,
  // so a test written as std <= 0 would let it through.
  const Case kCases[] = {
      {0, 0.0f, 0.0f}, {511, 0.0f, -1.0f}, {7, nan, 1.0f},    {8, 0.0f, nan},
      {9, inf, 1.0f},  {10, 0.0f, inf},    {300, -inf, 1.0f}, {3, 0.0f, -0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    FineTuneHead h = random_head(FineTuneTask::Regression, 1, 80);
    const FineTuneHead old = h;
    std::vector<float> mean(512, 0.5f), std(512, 1.5f);
    mean[c.index] = c.mean;
    std[c.index] = c.std;
    EXPECT_EQ(
        error_of([&] { h.reparameterize_for_standardized_features(mean.data(), std.data()); }),
        "feature statistics must be finite and std > 0");
    // Validation must finish before the first write. With the bad value at index 511, a loop that
    // checked and scaled together would already have changed 511 weights.
    EXPECT_TRUE(same_head(h, old));
  }
  FineTuneHead h = random_head(FineTuneTask::Regression, 1, 81);
  std::vector<float> ok(512, 1.0f);
  EXPECT_EQ(error_of([&] { h.reparameterize_for_standardized_features(nullptr, ok.data()); }),
            "feature mean and std are required");
  EXPECT_EQ(error_of([&] { h.reparameterize_for_standardized_features(ok.data(), nullptr); }),
            "feature mean and std are required");
  // Emptying the bias breaks the shape while both pointers are null; the shape error has to come
  // first, as it does in predict.
  h.bias.clear();  // the shape is checked first
  EXPECT_EQ(error_of([&] { h.reparameterize_for_standardized_features(nullptr, nullptr); }),
            "fine-tune head tensor shape mismatch");
}

}  // namespace
