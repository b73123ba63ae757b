// Bounded working memory: a batch too large for the budget runs in groups of
// whole sequences, with the bits of one pass, and the memory a pass holds
// does not grow with the batch.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "checkpoints.h"
#include "reference_forward.h"
#include "rt/forward.h"
#include "vaduz_u.h"

// Live heap bytes of the whole program, and their peak, so a test can see
// what a pass holds at its largest.
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
// The non-throwing forms too (the standard library's temporary buffers use
// them), so every allocation and its release pass through the same pair.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using vaduz_test::CellSpec;
using vaduz_tools::WeightKind;

const rt::Model& model(WeightKind k) {
  static auto* cache = new std::map<WeightKind, std::unique_ptr<rt::Model>>();
  auto it = cache->find(k);
  if (it != cache->end()) return *it->second;
  return *cache->emplace(k, rt::Model::load(vaduz_test::checkpoint_path(k))).first->second;
}

// Restores the budget when a test ends, whatever happens.
class Budget {
 public:
  explicit Budget(size_t bytes) : saved_(rt::detail::set_working_memory_budget(bytes)) {}
  ~Budget() { rt::detail::set_working_memory_budget(saved_); }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  size_t saved_;
};

// Sequences of different shapes: a row naming its parent twice, padding,
// masked cells of every type, NaN values, a tall column.
std::vector<std::vector<CellSpec>> mixed_sequences(int count, int cells) {
  std::vector<std::vector<CellSpec>> seqs;
  for (int b = 0; b < count; ++b) {
    std::vector<CellSpec> s;
    for (int i = 0; i < cells - b % 3; ++i) {
      CellSpec c;
      c.node = 10 + i / 4 + b;
      if (i >= 4) c.parents = {10 + b, 10 + b, -1, 10 + (i / 4) / 2 + b, -1};
      c.column = i % 4 + (i / 8);
      c.table = (i / 4) % 2;
      c.sem = (i + b) % 5 == 4 ? 7 : (i + b) % 4;
      c.masked = (i + b) % 5 == 1;
      c.padding = b % 4 == 3 && i == 0;
      c.value = (i + b) % 7 == 2 ? NAN : static_cast<float>(i * 3 - b) / 5.0f;
      s.push_back(c);
    }
    seqs.push_back(s);
  }
  return seqs;
}

void expect_same(const std::vector<float>& a, const std::vector<float>& b,
                 const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << what;
}

void expect_same_output(const rt::Output& a, const rt::Output& b, const std::string& what) {
  EXPECT_EQ(a.B, b.B) << what;
  EXPECT_EQ(a.S, b.S) << what;
  EXPECT_EQ(a.source_positions, b.source_positions) << what;
  EXPECT_EQ(a.is_masked, b.is_masked) << what;
  expect_same(a.predictions, b.predictions, what + " predictions");
  expect_same(a.text_predictions, b.text_predictions, what + " text");
  expect_same(a.target_features, b.target_features, what + " target features");
  expect_same(a.input_encodings, b.input_encodings, what + " input encodings");
  expect_same(a.first_block_states, b.first_block_states, what + " first block");
}

// A budget that plans groups of exactly `k` sequences of this batch.
size_t budget_for(const rt::Model& m, const rt::Batch& b, const rt::ForwardOpts& o, int k) {
  Budget big(size_t{1} << 40);
  const size_t one = rt::detail::plan_groups(m, 1, b.S, o).bytes;
  const size_t two = rt::detail::plan_groups(m, 2, b.S, o).bytes;
  return one + static_cast<size_t>(k - 1) * (two - one);
}

// The C interface's four outputs for one batch.
struct ApiResults {
  std::vector<float> values, text, tokens, features;
};

ApiResults run_api(const rt::Model& m, const rt::Batch& b) {
  void* h = const_cast<rt::Model*>(&m);
  const size_t B = b.B, N = B * b.S;
  ApiResults r{std::vector<float>(B, NAN), std::vector<float>(B * 384, NAN),
               std::vector<float>(N, NAN), std::vector<float>(B * 512, NAN)};
  char err[256] = {};
#define BATCH_ARGS                                                                         \
  b.node_ids.data(), b.parent_ids.data(), b.column_ids.data(), b.table_ids.data(),         \
      b.is_padding.data(), b.sem_types.data(), b.is_masked.data(), b.number_values.data(), \
      b.datetime_values.data(), b.boolean_values.data(), b.text_embeddings.data(),         \
      b.column_name_embeddings.data()
  EXPECT_EQ(
      0, rt_forward_ex(h, b.B, b.S, BATCH_ARGS, 2, r.values.data(), r.text.data(), err, sizeof err))
      << err;
  EXPECT_EQ(
      0, rt_forward_tokens_device(h, b.B, b.S, BATCH_ARGS, 2, 0, r.tokens.data(), err, sizeof err))
      << err;
  EXPECT_EQ(0, rt_encode_targets_device(h, b.B, b.S, BATCH_ARGS, 2, 0, r.features.data(), err,
                                        sizeof err))
      << err;
#undef BATCH_ARGS
  return r;
}

TEST(ForwardGroups, GroupedPassesGiveTheBitsOfOnePass) {
  struct Case {
    WeightKind kind;
    int sequences, cells;  // cells per sequence (some sequences are shorter)
  };
  // Q4 with three-cell sequences: one pass multiplies 12 rows through the
  // dequantized tiles, groups of one sequence take the few-row kernels.
  const Case kCases[] = {
      {WeightKind::kF32, 7, 13}, {WeightKind::kQ4, 7, 13}, {WeightKind::kQ4, 4, 3}};
  rt::ForwardOpts opts;
  opts.threads = 2;
  opts.capture_activations = true;
  opts.decode_text = true;
  opts.target_features = true;
  for (const Case& c : kCases) {
    const rt::Model& m = model(c.kind);
    const rt::Batch b = vaduz_test::make_test_batch(mixed_sequences(c.sequences, c.cells), 5);
    const std::string name =
        std::string(vaduz_tools::kind_name(c.kind)) + " S=" + std::to_string(b.S);
    SCOPED_TRACE(name);
    ASSERT_GE(rt::detail::plan_groups(m, b.B, b.S, opts).sequences, b.B) << "one pass by default";
    const rt::Output whole = rt::forward(m, b, opts);
    const ApiResults api_whole = run_api(m, b);
    for (int k : {1, 3}) {
      Budget budget(budget_for(m, b, opts, k));
      ASSERT_EQ(rt::detail::plan_groups(m, b.B, b.S, opts).sequences, k);
      expect_same_output(whole, rt::forward(m, b, opts), "groups of " + std::to_string(k));
      const ApiResults api = run_api(m, b);
      expect_same(api.values, api_whole.values, "rt_forward_ex values");
      expect_same(api.text, api_whole.text, "rt_forward_ex text");
      expect_same(api.tokens, api_whole.tokens, "rt_forward_tokens_device");
      expect_same(api.features, api_whole.features, "rt_encode_targets_device");
    }
  }
}

// A million cells (4096 contexts of 256) on either checkpoint kind are
// planned within the 512 MiB budget; a sequence larger than the budget runs
// alone.  A pass on every thread of a large machine needs per-thread scratch
// that grows with the machine, so the group sizes are checked for passes on
// one and two threads, and the all-threads plan only against the budget.
TEST(ForwardGroups, PlansStayWithinTheBudgetWhateverTheBatch) {
  constexpr size_t kBudget = size_t{512} << 20;
  ASSERT_EQ(rt::detail::working_memory_budget(), kBudget);
  for (WeightKind kind : {WeightKind::kF32, WeightKind::kQ4}) {
    const rt::Model& m = model(kind);
    for (auto [extras, threads] : {std::pair{false, 1}, std::pair{true, 2}, std::pair{false, 0},
                                   std::pair{true, 0}}) {
      SCOPED_TRACE(testing::Message() << "extras " << extras << " threads " << threads);
      rt::ForwardOpts opts;
      opts.decode_text = opts.capture_activations = opts.target_features = extras;
      opts.threads = threads;
      const rt::detail::GroupPlan plan = rt::detail::plan_groups(m, 4096, 256, opts);
      const rt::detail::GroupPlan one = rt::detail::plan_groups(m, 1, 256, opts);
      if (one.bytes <= kBudget) {
        EXPECT_LE(plan.bytes, kBudget);
      }
      if (threads > 0) {
        EXPECT_GE(plan.sequences, 8);  // groups large enough to keep the products efficient
      }
      EXPECT_LT(plan.sequences, 4096);
      const rt::detail::GroupPlan huge = rt::detail::plan_groups(m, 3, 1 << 22, opts);
      EXPECT_EQ(huge.sequences, 1);
      // The largest sequence the slot count allows: sizes past 2^64 bytes
      // must not wrap into a small plan.
      const rt::detail::GroupPlan largest = rt::detail::plan_groups(m, 1, INT32_MAX, opts);
      EXPECT_EQ(largest.sequences, 1);
      EXPECT_GT(largest.bytes, size_t{1} << 40);
    }
  }
}

// The memory a pass holds at its peak stays under the budget and does not
// grow with the number of sequences; without the budget it would.
TEST(ForwardGroups, PeakMemoryDoesNotGrowWithTheBatch) {
  const rt::Model& m = model(WeightKind::kF32);
  const rt::Batch small = vaduz_test::make_test_batch(mixed_sequences(12, 8), 3);
  const rt::Batch large = vaduz_test::make_test_batch(mixed_sequences(96, 8), 3);
  rt::ForwardOpts opts;
  opts.threads = 2;
  const size_t budget = budget_for(m, large, opts, 6);
  auto peak_of = [&](const rt::Batch& b) {
    std::vector<float> out(b.B);
    char err[256] = {};
    run_api(m, b);  // every scratch buffer that lives on between passes exists now
    const long long before = g_live.load();
    g_peak.store(before);
    EXPECT_EQ(
        0, rt_forward(const_cast<rt::Model*>(&m), b.B, b.S, b.node_ids.data(), b.parent_ids.data(),
                      b.column_ids.data(), b.table_ids.data(), b.is_padding.data(),
                      b.sem_types.data(), b.is_masked.data(), b.number_values.data(),
                      b.datetime_values.data(), b.boolean_values.data(), b.text_embeddings.data(),
                      b.column_name_embeddings.data(), 2, out.data(), err, sizeof err))
        << err;
    return g_peak.load() - before;
  };
  long long unbounded_large = 0;
  {
    Budget unlimited(size_t{1} << 40);
    unbounded_large = peak_of(large);
  }
  Budget bounded(budget);
  const long long peak_small = peak_of(small), peak_large = peak_of(large);
  RecordProperty("budget", std::to_string(budget));
  RecordProperty("peak_small", std::to_string(peak_small));
  RecordProperty("peak_large", std::to_string(peak_large));
  RecordProperty("peak_large_unbounded", std::to_string(unbounded_large));
  EXPECT_LE(peak_large, static_cast<long long>(budget));
  EXPECT_LE(peak_large, peak_small + peak_small / 4);
  // What the budget leaves for sequences, beyond the per-thread scratch the
  // plan counts for this machine's threads (which the warm-up passes have
  // already allocated, so no peak above includes it).
  const long long fixed =
      static_cast<long long>(rt::detail::plan_groups(m, large.B, large.S, opts).fixed);
  RecordProperty("plan_fixed", std::to_string(fixed));
  EXPECT_GT(unbounded_large, 2 * (static_cast<long long>(budget) - fixed))
      << "the large batch must need far more than the budget's room for sequences in one pass";
}

}  // namespace
