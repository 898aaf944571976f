#!/usr/bin/env bash
# Builds the example acquisition programs and runs the full one: a pipe fed
# by a producer thread, a FIFO, a module, a threaded run writing rotating gzip
# files (in build/demo/data unless -o names another directory), a monitor, a
# progress line, and a read-back check of every file. Arguments go to the
# program: [-n events] [-b block-bytes] [-m max-file-kB] [-o dir].
#
# With --serve [HOST:]PORT it runs the program with its remote-control
# service instead (and builds build/demo/tools/quarnctl to steer it): it
# waits for commands, each start of its run manager "daq" is a run of -n
# events (changed with quarnctl max-events), and it ends on quarnctl
# stop-server or Ctrl-C. HOST is 127.0.0.1 unless named.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=quarn_daq
targets=(quarn_daq quarn_demo)
for arg in "$@"; do
  case "$arg" in
    --serve|--serve=*) program=quarn_daq_serve; targets=(quarn_daq_serve quarnctl) ;;
  esac
done
"$top/scripts/deps.sh"
dir="$top/build/demo"
cmake -S "$top" -B "$dir" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target "${targets[@]}"
exec "$dir/examples/$program" -o "$dir/data" "$@"
