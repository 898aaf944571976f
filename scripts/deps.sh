#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# As root it uses apt-get; otherwise it prints the command to run.
# QUARN_SKIP_DEPS=1 skips the check, for machines that already have
# everything or have no dpkg.
set -euo pipefail
packages=(g++ cmake make pkg-config zlib1g-dev gzip libgtest-dev libgmock-dev
          libbenchmark-dev libspdlog-dev gsoap libgsoap-dev libxml2-dev nlohmann-json3-dev clang libclang-rt-dev
          chromium nodejs libssl-dev libzmq3-dev cppzmq-dev libisal-dev libdeflate-dev openssl prometheus
          python3-zeep python3-suds python3-numpy python3-pytest python3-venv python3-setuptools
          libsqlite3-dev sqlite3 libpq-dev postgresql)
# npm comes with some builds of nodejs (NodeSource's, which conflict with
# Debian's npm package); Debian's own nodejs needs the npm package beside it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${QUARN_SKIP_DEPS:-0}" = 1 ]; then
  echo "deps.sh: QUARN_SKIP_DEPS=1, the packages are not checked" >&2
  exit 0
fi
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps.sh: no dpkg-query here, so the packages the build needs cannot be checked." >&2
  echo "Install what these Debian packages provide:" >&2
  echo "  ${packages[*]}" >&2
  echo "then run again with QUARN_SKIP_DEPS=1." >&2
  exit 1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
