#!/usr/bin/env bash
# Second set-up command: builds and runs every test.
#   1. g++ with warnings as errors (at -Og, which keeps the flow-based warnings and compiles in
#      half the time of -O2, and hardened as every optimised build is, so that a call whose result
#      glibc's fortified headers ask to check fails here): unit and end-to-end tests, the
#      benchmarks built (not timed), and the fuzz targets' sources compiled.
#      Debug information is line tables and function names only (-g1): enough for the call-stack
#      lines of error texts, and much less to write, link and read back at a test's first error.
#      The g++ and clang builds are unity builds (ZB_UNITY_BUILD, cmake/Unity.cmake): the heavy targets
#      compile one unit per source folder, which parses the shared headers once per folder.
#   2. the first set-up command's build of the shipped library (RelWithDebInfo), a check of its
#      hardening and debug information, and its example.
#   3. clang with AddressSanitizer + UndefinedBehaviorSanitizer: the same tests.
#   4. clang with libFuzzer: each fuzz target for a few seconds, as many at once as there are cores.
# ZB_FUZZ_SECONDS sets the run time of each fuzz target (default 5: a smoke run of every target;
# on two cores the whole set takes about two minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${ZB_FUZZ_SECONDS:-5}

bash scripts/install-deps.sh
# Every component the tests use is installed now: a test that finds one missing fails instead
# of skipping (tests/support/components.h, cmake/MissingComponent.cmake).
export ZB_REQUIRE_COMPONENTS=1

echo "== g++ build and tests"
cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -Og" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DZB_BENCH=ON -DZB_UNITY_BUILD=ON
cmake --build build-gcc -j "$jobs"
ctest --test-dir build-gcc --output-on-failure -j "$jobs"

# One clang build serves both the sanitized tests and the fuzz targets; -O0 compiles in about
# two thirds of the time of -O1, and the fuzz runs are short anyway. Line tables are all the
# sanitizers' reports and the call-stack lines need; in the DWARF 5 form clang writes them
# without the functions' linkage names, which the call-stack text needs; hence DWARF 4.
# LLVM's linker links the sanitized programs (the shared library, the tests and some forty fuzz
# targets) in a fraction of the time of the default linker.
# The first set-up command's build (scripts/setup.sh): the shipped library at -O2, whose
# flow-based warnings differ from those at -Og, and the example session run against it.
echo "== set-up build (RelWithDebInfo) and the example session"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target zembricasql example_session
cmake -DLIBRARY=build/src/capi/libzembricasql.so -P tests/capi/check_shipped_build.cmake
build/examples/example_session

echo "== clang ASan+UBSan build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -gdwarf-4 -O0" \
  -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -gdwarf-4 -O0" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DZB_SANITIZE=ON -DZB_FUZZ=ON -DZB_UNITY_BUILD=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (${fuzz_seconds}s each)"
run_fuzz_target() {
  local target=$1 seconds=$2
  local name work
  name=$(basename "$target")
  work=build-asan/fuzz-corpus/$name
  mkdir -p "$work"
  local seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work-" "$work" "${seeds[@]}" > "$work.log" 2>&1; then
    echo "-- $name: ok"
  else
    echo "-- $name: FAILED"; tail -n 60 "$work.log"; return 1
  fi
}
export -f run_fuzz_target
find build-asan/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable -print0 | sort -z |
  xargs -0 -r -n 1 -P "$jobs" bash -c 'run_fuzz_target "$0" '"$fuzz_seconds"
echo "== all tests passed"
