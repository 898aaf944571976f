#!/usr/bin/env bash
# Builds the example acquisition programs and runs the full one: a pipe fed
# by a producer thread, a FIFO, a module, a threaded run writing rotating gzip
# files (in build/demo/data unless -o names another directory), a monitor, a
# progress line, and a read-back check of every file. Arguments go to the
# program: [-n events] [-b block-bytes] [-m max-file-kB] [-o dir].
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
dir="$top/build/demo"
cmake -S "$top" -B "$dir" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target quarn_daq quarn_demo
"$dir/examples/quarn_daq" -o "$dir/data" "$@"
