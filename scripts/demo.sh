#!/usr/bin/env bash
# Builds the example acquisition programs and runs the full one: a pipe fed
# by a producer thread, a FIFO, a module, a threaded run writing rotating gzip
# files (in build/demo/data unless -o names another directory), a monitor, a
# progress line, and a read-back check of every file. Arguments go to the
# program: [-n events] [-b block-bytes] [-m max-file-kB] [-o dir]
# [-z engine[:threads]]. build/demo/data is this script's scratch directory:
# each run there replaces the series of the run before (--overwrite); a
# directory named with -o that holds a series is refused, never overwritten.
#
# With --serve [HOST:]PORT it runs the program with its remote-control
# service instead (and builds build/demo/tools/quarnctl to steer it): it
# waits for commands, each start of its run manager "daq" is a run of -n
# events (changed with quarnctl max-events, or its parameter max_events),
# numbered on after the runs whose files the directory holds, and it ends on
# quarnctl stop-server or Ctrl-C. HOST is 127.0.0.1 unless named.
#
# With --distributed K [-n events] it runs a set-up on loopback instead: one
# event builder (quarn-builder) and K served demos sending their records to
# it over ZeroMQ (ipc:// endpoints in a scratch directory), steered as one
# through quarnctl; one run of -n events per front-end (default 100000),
# then the builder's files are checked: every event of every source there
# exactly once, each block the record it should be. Exits non-zero
# otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# ---- the distributed set-up: builder and front-ends, steered as one ----------
distributed() {
  k=${1:-}
  shift || true
  events=100000
  while [ $# -gt 0 ]; do
    case "$1" in
      -n) events=$2; shift 2 ;;
      *) echo "usage: demo.sh --distributed K [-n events]" >&2; exit 2 ;;
    esac
  done
  case "$k" in
    ''|*[!0-9]*|0) echo "usage: demo.sh --distributed K [-n events] (K: 1 to 64 front-ends)" >&2; exit 2 ;;
  esac
  [ "$k" -le 64 ] || { echo "demo.sh: at most 64 front-ends" >&2; exit 2; }

  "$top/scripts/deps.sh"
  dir="$top/build/demo"
  cmake -S "$top" -B "$dir" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target quarn_daq_serve quarn-builder quarnctl
  ctl="$dir/tools/quarnctl"
  builder="$dir/tools/quarn-builder"
  frontend="$dir/examples/quarn_daq_serve"

  work=$(mktemp -d)
  pids=()
  finish() {
    status=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ $status -eq 0 ]; then rm -rf "$work"; else echo "demo.sh: kept $work for a look" >&2; fi
  }
  trap finish EXIT

  # The URL a program prints once it serves.
  url_of() {
    local log=$1 u=""
    for _ in $(seq 1 200); do
      u=$(sed -n 's/.*serving on \([0-9.]*:[0-9]*\).*/\1/p' "$log" | head -n1)
      [ -n "$u" ] && break
      sleep 0.05
    done
    [ -n "$u" ] || { echo "demo.sh: $log: the program does not serve" >&2; cat "$log" >&2; return 1; }
    echo "$u"
  }

  sources=()
  for i in $(seq 1 "$k"); do sources+=(--source "$i=ipc://$work/source$i"); done
  "$builder" --serve 0 "${sources[@]}" -o "$work/built" >"$work/builder.log" 2>&1 &
  pids+=($!)
  builder_url=$(url_of "$work/builder.log")
  front_urls=()
  for i in $(seq 1 "$k"); do
    "$frontend" --serve 0 -n "$events" -b 64 --no-files --send "ipc://$work/source$i" --source "$i" \
      -o "$work/unused" >"$work/frontend$i.log" 2>&1 &
    pids+=($!)
    front_urls+=("$(url_of "$work/frontend$i.log")")
  done

  # The set-up, as the console's set-up files name it.
  setup_file="$work/setup.txt"
  {
    echo "# The distributed demo: one builder, $k front-ends, all on loopback."
    echo "builder builder http://$builder_url"
    for i in $(seq 1 "$k"); do echo "frontend frontend$i http://${front_urls[$((i - 1))]}"; done
  } >"$setup_file"

  # Run control for the whole set-up, in the order it needs: the builder
  # running before the front-ends start, the front-ends out of their runs
  # before the builder stops.
  setup() { "$ctl" --setup "$setup_file" "$@"; }

  echo "demo.sh: builder at $builder_url, $k front-ends; set-up in $setup_file"
  setup start
  # Each front-end's run ends at its maximum; the builder then has them all.
  for i in $(seq 1 "$k"); do
    until grep -q '^run 1: monitor' "$work/frontend$i.log"; do
      kill -0 "${pids[$i]}" 2>/dev/null || { echo "demo.sh: front-end $i went away" >&2; exit 1; }
      sleep 0.2
    done
  done
  out=0
  for _ in $(seq 1 300); do
    out=$("$ctl" --url "$builder_url" --json status builder | sed -n 's/.*"events":\([0-9]*\).*/\1/p')
    [ "${out:-0}" -ge "$events" ] && break
    sleep 0.2
  done
  setup status
  setup stop
  until grep -q '^run 1: [0-9]* events out' "$work/builder.log"; do sleep 0.1; done
  grep '^run 1: [0-9]* events out' "$work/builder.log"
  ids=$(seq -s, 1 "$k")
  "$builder" --check -o "$work/built" -r 1 --sources "$ids" --events "$events" --records
  echo "demo.sh: every event of the $k front-ends was built exactly once"
}

if [ "${1:-}" = --distributed ]; then
  shift
  distributed "$@"
  exit
fi
program=quarn_daq
targets=(quarn_daq quarn_demo)
own_dir=yes
for arg in "$@"; do
  case "$arg" in
    --serve|--serve=*) program=quarn_daq_serve; targets=(quarn_daq_serve quarnctl) ;;
    -o*) own_dir=no ;;
  esac
done
# The served demo numbers its runs on after the files it finds instead.
extra=()
[ "$program" = quarn_daq ] && [ "$own_dir" = yes ] && extra=(--overwrite)
"$top/scripts/deps.sh"
dir="$top/build/demo"
cmake -S "$top" -B "$dir" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${QUARN_JOBS:-$(nproc)}" --target "${targets[@]}"
exec "$dir/examples/$program" -o "$dir/data" "${extra[@]}" "$@"
