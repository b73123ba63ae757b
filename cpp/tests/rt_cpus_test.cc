// The thread count: the CPUs the process may use, and VADUZ_NUM_THREADS.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

#include "rt/cpus.h"
#include "rt/pool.h"

namespace {

// Only plain decimal digits with a value from 1 to INT_MAX are accepted; a sign, a space, trailing
// text or overflow gives no value. Leading zeros don't mean octal: "0012" is 12.
TEST(Cpus, ThreadCountText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"1", 1},          {"4", 4},          {"0012", 12},     {"2147483647", 2147483647},
      {nullptr, {}},     {"", {}},          {"0", {}},        {"-3", {}},
      {"+3", {}},        {" 3", {}},        {"3 ", {}},       {"3x", {}},
      {"2.5", {}},       {"all", {}},       {"2147483648", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_EQ(rt::detail::parse_thread_count(c.text), c.want);
  }
}

// The text is a quota and a period, and the count is their quotient rounded up: 150000 over 100000
// gives 2, and 1 over 100000 still gives 1. "max", a missing period, or a quota or period of zero
// gives no count.
TEST(Cpus, CgroupQuotaText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {"200000 100000\n", 2}, {"100000 100000", 1},  {"150000 100000", 2}, {"50000 100000", 1},
      {"1 100000", 1},        {"1600000 100000", 16}, {"max 100000\n", {}}, {"", {}},
      {"max", {}},            {"200000", {}},        {"-1 100000", {}},    {"0 100000", {}},
      {"abc 100000", {}},     {"200000 0", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rt::detail::cpus_of_cpu_max(c.text), c.want);
  }
}

// Confining the calling thread to one CPU, as `taskset -c N` does to a
// process, leaves one usable CPU; the whole mask gives back its count.
TEST(Cpus, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  const int all = rt::detail::usable_cpus();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, CPU_COUNT(&saved));
  // CPU 0 may be outside the mask, so the lowest allowed CPU is searched for.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  const int confined = rt::detail::usable_cpus();
  // The mask is restored before the results are checked, because later tests run on this thread
  // and threads it creates inherit its mask.
  ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
  EXPECT_EQ(confined, 1);
  EXPECT_EQ(rt::detail::usable_cpus(), all);
}

// The expected count depends on the machine and the environment, so no fixed number is used.
TEST(Cpus, ThePoolHasTheDefaultThreadCount) {
  EXPECT_EQ(rt::Pool::get().threads(), rt::default_threads());
}

TEST(Cpus, EnvironmentOverride) {
  const int cpus = rt::detail::usable_cpus();
  struct Case {
    const char* value;
    int want;  // 0: the usable CPUs
    bool note;
  };
  // A null value stands for an unset variable and prints nothing, unlike the empty string below,
  // which gets a note.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rt::detail::threads_for(nullptr), cpus);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Too large a count is lowered to 1024 silently; unusable text falls back to the usable CPUs
  // with a note.
  const Case kCases[] = {
      {"3", 3, false}, {"1", 1, false}, {"5000", 1024, false}, {"0", 0, true},
      {"two", 0, true}, {"-4", 0, true}, {"", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    testing::internal::CaptureStderr();
    const int threads = rt::detail::threads_for(c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(threads, c.want == 0 ? cpus : c.want);
    if (c.note) {
      // One line naming the value.
      EXPECT_NE(err.find("VADUZ_NUM_THREADS=\"" + std::string(c.value) + "\""), std::string::npos)
          << err;
      // The first newline must be the last character, so exactly one line was printed.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
