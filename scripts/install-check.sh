#!/usr/bin/env bash
# Installs the libraries into a scratch prefix and builds small consumer
# projects against them with find_package and with pkg-config. Nothing sets
# the loader's search path: programs find the libraries through their own
# run path, and the client library finds libquarn through its own ($ORIGIN),
# also after the whole prefix has been moved. The client consumers run only
# when the client library was built (QUARN_BUILD_SOAP=OFF leaves it out), the
# service consumers only when the service library was: each embeds the
# service and asks it over loopback. The ZeroMQ and run catalogue consumers
# run where those libraries were built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake -S "$top" -B "$work/build" -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF \
      -DQUARN_BUILD_EXAMPLES=OFF -DQUARN_BUILD_SOAP="${QUARN_BUILD_SOAP:-ON}" \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$work/build" -j "${QUARN_JOBS:-$(nproc)}"
cmake --install "$work/build" >/dev/null
unset LD_LIBRARY_PATH
client=false
[ -e "$prefix/lib/pkgconfig/soapquarnClient.pc" ] && client=true
service=false
[ -e "$prefix/lib/pkgconfig/soapquarnService.pc" ] && service=true
zmq=false
[ -e "$prefix/lib/pkgconfig/quarnzmq.pc" ] && zmq=true
catalog=false
[ -e "$prefix/lib/pkgconfig/quarncatalog.pc" ] && catalog=true

for lib in "$prefix"/lib/lib*.so.*.*; do
  readelf -d "$lib" | grep -Eq '\((RUN)?PATH\).*\[\$ORIGIN\]' || { echo "$lib: no run path \$ORIGIN" >&2; exit 1; }
done
if $client; then
  for f in quarnSOAP.wsdl ns1.xsd; do
    [ -s "$prefix/share/quarn/$f" ] || { echo "share/quarn/$f not installed" >&2; exit 1; }
  done
fi

# find_package: the build tree's run path points into the prefix.
cmake -S "$top/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer"
"$work/consumer/consumer"
if $client; then "$work/consumer/client_consumer"; fi
if $service; then "$work/consumer/service_consumer"; fi
# The ZeroMQ transport has a package of its own (find_package(quarnzmq)).
if $zmq; then
  cmake -S "$top/tests/zmq/consumer" -B "$work/zmq-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/zmq-consumer"
  "$work/zmq-consumer/zmq_consumer"
fi
# The run catalogue too (find_package(quarncatalog)).
if $catalog; then
  cmake -S "$top/tests/catalog/consumer" -B "$work/catalog-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/catalog-consumer"
  "$work/catalog-consumer/catalog_consumer"
fi

# pkg-config: programs installed into the prefix's bin, with a run path
# relative to themselves. The client program links with --as-needed, so it
# does not itself need libquarn: that one is loaded through the client
# library's run path alone.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p "$prefix/bin"
rpath='-Wl,-rpath,$ORIGIN/../lib'
g++ -std=c++17 "$top/tests/consumer/main.cpp" -o "$prefix/bin/consumer-pc" "$rpath" \
    $(pkg-config --cflags --libs quarn)
if $client; then
  g++ -std=c++17 "$top/tests/consumer/client.cpp" -o "$prefix/bin/client-pc" \
      -Wl,--as-needed -Wl,--enable-new-dtags "$rpath" $(pkg-config --cflags --libs soapquarnClient)
  if readelf -d "$prefix/bin/client-pc" | grep -q 'NEEDED.*libquarn\.so'; then
    echo "client-pc needs libquarn itself: the check would not show the client library's run path" >&2
    exit 1
  fi
fi
if $service; then
  g++ -std=c++17 "$top/tests/consumer/service.cpp" -o "$prefix/bin/service-pc" "$rpath" \
      $(pkg-config --cflags --libs soapquarnService)
fi
if $zmq; then
  g++ -std=c++17 "$top/tests/zmq/consumer/main.cpp" -o "$prefix/bin/zmq-consumer-pc" "$rpath" \
      $(pkg-config --cflags --libs quarnzmq)
fi
if $catalog; then
  g++ -std=c++17 "$top/tests/catalog/consumer/main.cpp" -o "$prefix/bin/catalog-consumer-pc" "$rpath" \
      $(pkg-config --cflags --libs quarncatalog)
fi
mv "$prefix" "$work/moved"
"$work/moved/bin/consumer-pc"
if $client; then "$work/moved/bin/client-pc"; fi
if $service; then "$work/moved/bin/service-pc"; fi
if $zmq; then "$work/moved/bin/zmq-consumer-pc"; fi
if $catalog; then "$work/moved/bin/catalog-consumer-pc"; fi
echo "install check passed"
