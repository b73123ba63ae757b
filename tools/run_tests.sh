#!/usr/bin/env bash
# The whole test suite:
#   1. Release build, every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#      (fuzz corpora replay as ordinary tests in both);
#   3. ThreadSanitizer build, the concurrency tests;
#   4. each libFuzzer target for VADUZ_FUZZ_SECONDS (default 30) seconds,
#      when clang-14 is installed.
# Set VADUZ_QUICK=1 to run stage 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

configure_build() {  # configure_build <build dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== Release build"
configure_build build
ctest --test-dir build --output-on-failure -j "$jobs"
[ "${VADUZ_QUICK:-0}" = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_build build-asan -DVADUZ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (concurrency tests)"
tsan_tests=(rt_pool_test rt_kernels_test rt_forward_api_test rt_int8_test graph_assemble_test graph_rng_test
            query_analyze_test query_schema_cache_test)
cmake -S . -B build-tsan -DVADUZ_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
t=build-tsan/cpp/tests
"$t/rt_pool_test"
"$t/rt_kernels_test" --gtest_filter='*Concurrent*'
"$t/rt_forward_api_test" --gtest_filter='*Concurrent*'
"$t/rt_int8_test" --gtest_filter='Int8Products.*:*Int8PathTest*'
"$t/graph_assemble_test" --gtest_filter='AssembleDeterminism.*'
"$t/graph_rng_test" --gtest_filter='*/PerIsa.*'
"$t/query_analyze_test" --gtest_filter='*Concurrent*'
"$t/query_schema_cache_test"

if command -v clang++-14 >/dev/null; then
  echo "== libFuzzer targets"
  bash tools/fuzz.sh "${VADUZ_FUZZ_SECONDS:-30}"
else
  echo "== libFuzzer targets skipped: clang++-14 is not installed"
fi
