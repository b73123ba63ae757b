#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# SECONDS seconds (default 30), starting from the committed corpus.  Fails on
# the first crash, leak, timeout or violated property; the input that caused
# it is left in build-fuzz/artifacts/.
#   tools/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for f in cpp/fuzz/fuzz_*.cc; do
    n=$(basename "$f" .cc)
    [ "$n" = fuzz_common ] || targets+=("$n")
  done
fi
cxx=${VADUZ_FUZZ_CXX:-clang++-14}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="$cxx" -DVADUZ_FUZZ=ON -DVADUZ_BUILD_TESTS=OFF \
  -DVADUZ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
mkdir -p build-fuzz/artifacts
export TMPDIR=${TMPDIR:-/tmp}
for t in "${targets[@]}"; do
  work=build-fuzz/corpus-work/$t
  mkdir -p "$work"
  echo "== $t (${secs}s)"
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "build-fuzz/cpp/fuzz/$t" -max_total_time="$secs" -timeout=60 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "$work" "cpp/fuzz/corpus/$t" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==ERROR|SUMMARY|.*property failed|Done [0-9]+ runs)'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $t failed (exit $status); see build-fuzz/artifacts/"
    exit 1
  fi
done
echo "fuzzing: ${#targets[@]} passed, 0 failed"
