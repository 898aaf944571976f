#!/usr/bin/env bash
# Runs the test programs whose behaviour is concurrent as several copies at
# once, each repeated in a shuffled order, in the sanitizer builds that
# scripts/test.sh leaves in build/asan and build/tsan: races and leaks that
# one run in a quiet machine hides show up under load and in other orders.
# Every copy has a working and temporary directory of its own. Any failure
# fails the script and prints that copy's output with its seed.
#   QUARN_REPEAT_BUILDS    builds to use (default "asan tsan")
#   QUARN_REPEAT_COPIES    copies of each program at once (default 3)
#   QUARN_REPEAT_TIMES     repetitions inside each copy (default 2)
#   QUARN_REPEAT_PROGRAMS  programs whose copies run at the same time (default 2)
#   QUARN_REPEAT_SEED      first shuffle seed (default: from the clock); copy i
#                          of every program shuffles with seed + i
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builds=${QUARN_REPEAT_BUILDS:-asan tsan}
copies=${QUARN_REPEAT_COPIES:-3}
times=${QUARN_REPEAT_TIMES:-2}
parallel=${QUARN_REPEAT_PROGRAMS:-2}
seed=${QUARN_REPEAT_SEED:-$(( $(date +%s) % 50000 + 1 ))}
limit=1200  # seconds for one copy: a hang fails, it does not stall CI

# Program (relative to the build) and its GoogleTest filter, the longest
# first so that the short ones fill in beside them. Left out: test_IOhandler,
# whose input notifier is one System V semaphore with a fixed key for every
# process of the machine, which its cases remove and create again, so copies
# would take each other's; the full-disk cases of test_FileIOManager, which
# mount a tmpfs as root, a mount a killed copy would leave behind;
# test_statusPages, which drives a headless browser and has nothing
# concurrent of its own; and the programs of single-threaded families
# (identifiers, parameters, exceptions, ...).
programs=(
  "tests/soap/test_quarnService *"
  "tests/test_loop *"
  "tests/soap/test_quarnClient *"
  "tests/test_Thread *"
  "tests/test_Fifo *"
  "tests/tools/test_quarnctl *"
  "tests/test_stress *"
  "tests/test_Monitor *"
  "tests/test_FileIOManager -*FullDisk*"
  "tests/test_LoopCore *"
  "tests/test_RunState *"
  "tests/test_logger *"
  "tests/test_RunManager *"
  "tests/test_DAQmanager *"
  "tests/test_StopSignal *"
  "tests/catalog/test_catalog *"
  "tests/soap/test_jsonApi *"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-repeat-XXXXXX")
# Open to every user: a test that drops its rights (to nobody, as root)
# still reaches its own temporary directory below.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# The sanitizer settings of scripts/test.sh.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Runs the copies of one program and waits for them; writes its report to
# $out/report and, when a copy failed, creates $out/failed.
copies_of() {
  local bin=$1 filter=$2 out=$3
  shift 3
  local t0=$SECONDS i c rc pids=() bad=""
  for ((i = 0; i < copies; i++)); do
    c="$out/$i"
    (umask 022 && mkdir -p "$c/tmp")
    (cd "$c" && TMPDIR="$c/tmp" exec timeout -k 10 "$limit" "$@" "$bin" \
      --gtest_filter="$filter" --gtest_repeat="$times" --gtest_shuffle \
      --gtest_random_seed=$((seed + i)) >"$c/log" 2>&1) &
    pids+=($!)
  done
  for ((i = 0; i < copies; i++)); do
    rc=0
    wait "${pids[$i]}" || rc=$?
    [ "$rc" = 0 ] && continue
    bad=1
    local why="exit status $rc"
    [ "$rc" = 124 ] && why="still running after $limit s"
    {
      echo "--- $bin: copy $i (--gtest_filter='$filter' --gtest_repeat=$times --gtest_shuffle --gtest_random_seed=$((seed + i))) failed, $why; its output:"
      cat "$out/$i/log"
      echo "--- end of copy $i"
    } >>"$out/report"
  done
  if [ -n "$bad" ]; then
    touch "$out/failed"
  else
    echo "    ${bin#"$top/build/"}: ${copies}x$times clean, $((SECONDS - t0)) s" >>"$out/report"
  fi
}

failed=0
start=$SECONDS
for build in $builds; do
  dir="$top/build/$build"
  run=()
  if [ "$build" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  for entry in "${programs[@]}"; do
    if [ ! -x "$dir/${entry%% *}" ]; then
      echo "repeat.sh: $dir/${entry%% *} is missing; build it first (QUARN_CHECKS=$build scripts/test.sh)" >&2
      exit 1
    fi
  done
  echo "=== $build: $copies copies of each program at once, $parallel programs at a time, $times shuffled repetitions each, seeds from $seed"
  t0=$SECONDS
  n=0
  for entry in "${programs[@]}"; do
    prog=${entry%% *}
    out="$work/$build/$(basename "$prog")"
    mkdir -p "$out"
    if ((n >= parallel)); then wait -n || true; fi
    copies_of "$dir/$prog" "${entry#* }" "$out" "${run[@]}" &
    n=$((n + 1))
  done
  wait
  for entry in "${programs[@]}"; do
    out="$work/$build/$(basename "${entry%% *}")"
    cat "$out/report"
    [ -e "$out/failed" ] && failed=1
  done
  echo "    $build: $((SECONDS - t0)) s"
done
echo "repeat.sh: $((SECONDS - start)) s; $([ $failed = 0 ] && echo "every copy clean" || echo "FAILURES above")"
exit $failed
