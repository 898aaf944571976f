#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs the score: every
# figure against its hand-written baseline in one run, alternating after a
# warm-up, medians of 7. Prints figure, baseline, ratio, the lowest of the
# repetitions' ratios (which a steady row must meet too) and target; exits 1
# when a target is missed, and 2 when --filter TEXT matches no figure's name
# (the figures there are are then listed). Arguments go to the score program
# (--reps N, --filter TEXT).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
dir="$top/build/bench"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target quarn_bench_score quarn_daq
exec "$dir/bench/quarn_bench_score" --demo "$dir/examples/quarn_daq" "$@"
