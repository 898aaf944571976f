#!/bin/sh
# Runs the console's browser test: BUILD_DIR SERVED_DEMO SERVED_PROGRAM SCREENS_DIR.
# Installs the pinned puppeteer-core into BUILD_DIR/node_modules first
# (npm ci, again only when the lock file changed), one install at a time.
# Exit status 77, skipped, where no node, npm or chromium is installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test_console: no $tool on PATH (Debian: nodejs npm): the console is not tried in a browser"
    exit 77
  fi
done
chromium=${QUARN_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium" ]; then
  echo "test_console: no chromium on PATH and QUARN_CHROMIUM unset: the console is not tried in a browser"
  exit 77
fi
mkdir -p "$build"
(
  flock 9
  if ! cmp -s "$here/package-lock.json" "$build/installed-lock.json"; then
    cp "$here/package.json" "$here/package-lock.json" "$build/"
    npm ci --prefix "$build" --no-audit --no-fund --loglevel=error
    cp "$here/package-lock.json" "$build/installed-lock.json"
  fi
) 9>"$build/.npm-lock"
QUARN_CHROMIUM=$chromium QUARN_NODE_MODULES="$build/node_modules" exec node "$here/console_test.js" "$@"
