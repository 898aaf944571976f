#!/usr/bin/env bash
# Installs the libraries into a scratch prefix and builds a small consumer
# project against them with find_package and with pkg-config.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$top" -B "$work/build" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF \
      -DQUARN_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/build" -j "${QUARN_JOBS:-$(nproc)}"
cmake --install "$work/build" >/dev/null
cmake -S "$top/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" \
  g++ -std=c++17 "$top/tests/consumer/main.cpp" -o "$work/consumer-pc" \
      $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs quarn)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer-pc"
echo "install check passed"
