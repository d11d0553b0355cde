#!/usr/bin/env bash
# Second set-up command: builds and runs every test.
#   1. g++ with warnings as errors: unit and end-to-end tests, and the benchmarks built (not timed).
#   2. clang with AddressSanitizer + UndefinedBehaviorSanitizer: the same tests.
#   3. clang with libFuzzer: each fuzz target for a few seconds.
# ZB_FUZZ_SECONDS sets the run time of each fuzz target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${ZB_FUZZ_SECONDS:-10}

bash scripts/install-deps.sh

echo "== g++ build and tests"
cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DZB_BENCH=ON
cmake --build build-gcc -j "$jobs"
ctest --test-dir build-gcc --output-on-failure -j "$jobs"

# One clang build serves both the sanitized tests and the fuzz targets.
echo "== clang ASan+UBSan build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DZB_SANITIZE=ON -DZB_FUZZ=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (${fuzz_seconds}s each)"
shopt -s nullglob
for target in build-asan/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=build-asan/fuzz-corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" "${seeds[@]}" > "$work.log" 2>&1 || { tail -n 60 "$work.log"; exit 1; }
done
echo "== all tests passed"
