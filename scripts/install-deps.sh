#!/usr/bin/env bash
# Installs, with apt-get, every Debian 12 package the build, the tests, the benchmarks and the demo need.
# Only missing packages are installed, so a machine that has them all spends seconds here.
set -euo pipefail

PACKAGES=(
  # tool chain
  g++ cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev clang-format-16
  # libraries
  libsqlite3-dev zlib1g-dev libssl-dev libicu-dev libfmt-dev
  # the ODBC driver manager the ODBC provider links, and the SQLite ODBC driver its tests register
  unixodbc-dev unixodbc libsqliteodbc
  qt6-base-dev libgl-dev
  # Qt's own texts (its dialogs' buttons and captions) in the operator's language
  qt6-translations-l10n
  libgtest-dev libgmock-dev libbenchmark-dev
  # Firebird: client library, embedded engine, server for the remote road, isql-fb
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils firebird3.0-server
  # independent programs the oracle tests run (a missing one fails them): python3-dbf, python3-dbfread,
  # Perl XBase (index_dump and the XBase module), ogr2ogr, the sqlite3 shell and Python's sqlite3 module,
  # the openssl command line; isql-fb comes with the Firebird utilities above
  python3 python3-dbf python3-dbfread libdbd-xbase-perl perl gdal-bin sqlite3 openssl
  # Free Pascal and its database units: the TDbf peer programs the oracle tests build and run
  fpc fp-units-db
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
