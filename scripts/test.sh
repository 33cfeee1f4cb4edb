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
# Each run says what it skipped and why (a fresh clone without ../shared/fixtures skips the tests that read
# those files); skipping is reported, never turned into a failure.
run_ctest() {
  local preset=$1 junit rc=0
  junit="build/$preset/ctest-junit.xml"
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$junit" || rc=$?
  if [ -f "$junit" ]; then
    python3 scripts/skipped-tests.py "$junit" "tests ($preset)"
  fi
  return $rc
}

echo "== tests (default)"
run_ctest default

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== tests (asan, unit)"
run_ctest asan

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi
