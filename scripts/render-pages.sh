#!/usr/bin/env bash
# Renders every page of the wizard, filled as a run fills it, to PNG files, so a person can look at the
# wizard without running an import. Offscreen by default; XVFB=1 renders on a virtual X server instead.
#   bash scripts/render-pages.sh [output folder]      (default: build/pages)
# Builds in build/default as scripts/test.sh does (warnings as errors); JOBS sets the parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

bash scripts/install-deps.sh
cmake --preset default -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset default -j "$jobs" --target import_gui_tests

out="${1:-build/pages}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
test_program=build/default/tests/import/import_gui_tests
export RENDER_PAGES_DIR="$out"
if [ "${XVFB:-0}" = 1 ]; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$test_program" --gtest_filter='RenderPages.*'
else
  QT_QPA_PLATFORM=offscreen "$test_program" --gtest_filter='RenderPages.*'
fi
echo "Pages written to $out:"
ls -1 "$out"/*.png
