#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in a plain build
# and the two sanitizer builds (address;undefined, thread), and builds the
# libraries and programs with clang, whose thread-safety analysis fails the
# build on any finding. Every build treats warnings as errors (QUARN_WERROR).
# QUARN_CHECKS selects builds, e.g. QUARN_CHECKS=plain for a quick run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=${QUARN_JOBS:-$(nproc)}
checks=${QUARN_CHECKS:-plain asan tsan clang}
for check in $checks; do
  compilers=()
  case $check in
    plain) san="" ;;
    asan)  san="address;undefined" ;;
    tsan)  san="thread" ;;
    clang) san=""; compilers=(CC=clang CXX=clang++) ;;
    *) echo "unknown check: $check" >&2; exit 2 ;;
  esac
  dir="$top/build/$check"
  echo "=== $check build"
  # The clang build turns every thread-safety finding into an error.
  tsa=OFF
  [ "$check" = clang ] && tsa=ON
  # The benchmarks are compiled once, in the plain build: they are never run
  # here, and compiling them again under each sanitizer only costs time.
  bench=OFF
  [ "$check" = plain ] && bench=ON
  # The clang build is the analysis: the tests run in the three builds
  # above, and the fuzz targets (scripts/fuzz.sh) run clang-built libraries.
  tests=ON
  [ "$check" = clang ] && tests=OFF
  env "${compilers[@]}" cmake -S "$top" -B "$dir" -DQUARN_SANITIZE="$san" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_THREAD_SAFETY_ERRORS=$tsa -DQUARN_BUILD_BENCH=$bench \
    -DQUARN_BUILD_TESTS=$tests >/dev/null
  cmake --build "$dir" -j "$jobs"
  [ "$tests" = ON ] || continue
  # ThreadSanitizer cannot map its shadow memory on kernels with a wide
  # address randomisation; run it without randomisation where that is allowed.
  run=()
  if [ "$check" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # The Python package's suite runs as one ctest test; say how many of its
  # cases passed, which ctest keeps to its log.
  if [ "$check" = plain ] && [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
    summary=$(grep -E '^[0-9]+ passed.* in [0-9.]+s' "$dir/Testing/Temporary/LastTest.log" | tail -1 || true)
    if [ -n "$summary" ]; then echo "Python package (pytest): $summary"; fi
  fi
done
