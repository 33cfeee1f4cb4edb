#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (all labels), then the
# sanitizer build (AddressSanitizer + UBSan) of the unit tests, then a clang build of everything (compiled
# only), then the fuzz smoke runs. Every build here treats a compiler warning as an error (build/default is the
# one scripts/demo.sh builds too). JOBS sets the number of parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

echo "== layout"
# The sources keep the one layout of .clang-format (scripts/format.sh applies it).
bash scripts/format.sh --check

echo "== build (default)"
cmake --preset default -DWARNINGS_AS_ERRORS=ON >/dev/null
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
cmake --preset asan -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== tests (asan, unit)"
run_ctest asan

# clang finds what GCC lets pass; building is the check, the tests above already ran on the same code.
echo "== build (clang)"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh
fi
