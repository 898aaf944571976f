#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, address and undefined sanitizers in
# build/fuzz, replays every committed crash reproducer, then fuzzes each
# target for QUARN_FUZZ_SECONDS (default 15) from its committed seeds.
# Warnings are errors, as in scripts/test.sh: this is where clang compiles
# test code. Fails on any crash, leak, time-out or mismatch; what the fuzzer
# found is left in build/fuzz/artifacts/<target>/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=${QUARN_JOBS:-$(nproc)}
seconds=${QUARN_FUZZ_SECONDS:-15}
dir="$top/build/fuzz"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is missing (Debian packages clang and libclang-rt-dev)" >&2
  exit 1
fi
cmake -S "$top" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE="address;undefined" \
  -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_BENCH=OFF -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quarn_fuzz

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for src in "$top"/tests/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  bin="$dir/tests/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz.sh: $bin was not built" >&2; exit 1; }
  repros=()
  for f in "$top/tests/fuzz/crashes/$name"/*; do
    case $(basename "$f") in README*|.gitkeep) continue ;; esac
    [ -f "$f" ] && repros+=("$f")
  done
  if [ ${#repros[@]} -gt 0 ]; then
    echo "=== fuzz_$name: replaying ${#repros[@]} reproducer(s)"
    "$bin" "${repros[@]}" || { echo "fuzz_$name: a reproducer fails" >&2; status=1; continue; }
  fi
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  work="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "$top/tests/fuzz/$name.dict" ] && dict=(-dict="$top/tests/fuzz/$name.dict")
  echo "=== fuzz_$name: fuzzing for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$artifacts/" "$work" "$top/tests/fuzz/corpus/$name" \
    || { echo "fuzz_$name failed; the input is in $artifacts" >&2; status=1; }
done
exit $status
