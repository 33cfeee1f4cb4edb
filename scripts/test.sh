#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (all labels), then the
# sanitizer build (AddressSanitizer + UBSan) of the unit tests, then the fuzz smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

echo "== build (default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
echo "== tests (default)"
ctest --preset default -j "$jobs"

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== tests (asan, unit)"
ctest --preset asan -j "$jobs"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi
