#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# As root it uses apt-get; otherwise it prints the command to run.
set -euo pipefail
packages=(g++ cmake make pkg-config zlib1g-dev gzip libgtest-dev libgmock-dev
          libbenchmark-dev gsoap libgsoap-dev libxml2-dev)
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
