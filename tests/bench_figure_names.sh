#!/usr/bin/env bash
# The score's figures against docs/performance.md's latest-run table.
# Arguments: the score program, docs/performance.md.
out=$("$1" --demo /nonexistent --filter 'no figure is called this' 2>&1 >/dev/null); rc=$?
[ "$rc" -eq 2 ] || { echo "a filter that matches nothing exited $rc"; exit 1; }
listed=$(printf '%s\n' "$out" | sed -n 's/^  //p')
[ -n "$listed" ] || { echo "no figures listed: $out"; exit 1; }
rows=$(sed -n '/^## Latest run/,/^## /p' "$2" | sed -n 's/^| \([^|]*[^ |]\) | .*/\1/p' | grep -vx 'figure')
bad=0
while IFS= read -r f; do
  printf '%s\n' "$rows" | grep -qxF -- "$f" || { echo "no row in performance.md for: $f"; bad=1; }
done <<< "$listed"
while IFS= read -r r; do
  printf '%s\n' "$listed" | grep -qxF -- "$r" || { echo "performance.md names a figure the score lacks: $r"; bad=1; }
done <<< "$rows"
exit $bad
