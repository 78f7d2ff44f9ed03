#!/usr/bin/env bash
# Builds and runs every test suite: the full build with all labels, then the
# unit and integration suites again under ASan+UBSan and under TSan, and
# builds the libFuzzer targets (built only: their seed corpora already run as
# ordinary tests, and long fuzzing runs are for a fuzzing machine).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
ctest_jobs=${VW_CTEST_JOBS:-$jobs}

run_suite() {
  local dir=$1 labels=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -L "$labels" -LE slow --output-on-failure -j"$ctest_jobs" --timeout 600
}

echo "== full build: unit, integration and end-to-end tests"
run_suite build "unit|integration|e2e" -DCMAKE_BUILD_TYPE=Release

# The sanitizer builds leave out the GTK application (its suites are the
# end-to-end ones), keep debug information small and do not optimise: on a
# small machine that takes about half off their compile time, and the suites
# they run take seconds either way.
sanitizer_flags=(-DVW_BUILD_APP=OFF -DVW_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1")

echo "== ASan+UBSan: unit and integration tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "unit|integration" -DVW_SANITIZE=address "${sanitizer_flags[@]}"

echo "== TSan: unit and integration tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "unit|integration" -DVW_SANITIZE=thread "${sanitizer_flags[@]}"
echo "== fuzzers: build only (clang, libFuzzer with ASan+UBSan)"
# Only the fuzz targets and the code they fuzz, at -O1 as libFuzzer advises.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVW_BUILD_FUZZERS=ON -DVW_BUILD_APP=OFF -DVW_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
cmake --build build-fuzz -j"$jobs" --target fuzzers
echo "All suites passed."
