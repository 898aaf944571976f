#!/usr/bin/env bash
# Installs the libraries into a scratch prefix and builds a small consumer
# project against them with find_package and with pkg-config.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$top" -B "$work/build" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF \
      -DQUARN_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$work/build" -j "${QUARN_JOBS:-$(nproc)}"
cmake --install "$work/build" >/dev/null
cmake -S "$top/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer"
export LD_LIBRARY_PATH="$work/prefix/lib"
"$work/consumer/consumer"
"$work/consumer/client_consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
g++ -std=c++17 "$top/tests/consumer/main.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs quarn)
"$work/consumer-pc"
g++ -std=c++17 "$top/tests/consumer/client.cpp" -o "$work/client-pc" \
    $(pkg-config --cflags --libs soapquarnClient)
"$work/client-pc"
echo "install check passed"
