#!/usr/bin/env bash
# Builds the example acquisition program and runs one run with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
dir="$top/build/demo"
cmake -S "$top" -B "$dir" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target quarn_demo
"$dir/examples/quarn_demo" "$@"
