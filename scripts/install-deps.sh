#!/usr/bin/env bash
# Installs, with apt-get, every Debian 12 package the build, the tests, the benchmarks and the demo need.
# Only missing packages are installed, so a machine that has them all spends seconds here.
set -euo pipefail

PACKAGES=(
  # tool chain
  g++ cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev
  # libraries
  libsqlite3-dev sqlite3 zlib1g-dev libssl-dev openssl libicu-dev libfmt-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Firebird: client library, embedded engine, server for the remote road, isql-fb
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils firebird3.0-server
  # independent DBF peers used by the tests
  python3 python3-dbf python3-dbfread libdbd-xbase-perl gdal-bin
  # screenshots of the wizard
  xvfb xauth imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # The server package would start a system service; the tests start their own engine instead.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
