#!/usr/bin/env bash
# Installs what is needed, builds, makes the demo target database (embedded Firebird, with its configuration
# and key file beside the wizard) and the demo source folder (DBF tables written by python3-dbf), and starts
# the wizard. In the wizard: choose what to import, "Próximo", then pick the source folder printed below.
# Needs a display (X11 or Wayland), checked before anything is installed or built; QT_QPA_PLATFORM=offscreen
# runs the wizard without a window instead. Without either, scripts/render-pages.sh shows the pages as pictures.
# Builds in build/default with warnings as errors, as scripts/test.sh does, so the two share one build;
# JOBS sets the number of parallel compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [[ "${QT_QPA_PLATFORM:-}" != offscreen* ]]; then
  echo "demo: no display found (DISPLAY and WAYLAND_DISPLAY unset); run it on a desktop session," >&2
  echo "      or with QT_QPA_PLATFORM=offscreen (no window), or see the pages with: bash scripts/render-pages.sh" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake --preset default -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build --preset default -j "$jobs" --target importador
exe_dir=build/default/import
bash scripts/firebird-demo-db.sh "$exe_dir"
source_dir="$(cd "$exe_dir" && pwd)/demo/Dravona"
rm -rf "$source_dir"
/usr/bin/python3 scripts/dbf-demo-source.py "$source_dir"
echo "demo source folder (choose it on the folder page): $source_dir"
echo "logs of each run: $(cd "$exe_dir" && pwd)/Logs"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "QT_QPA_PLATFORM=offscreen: the wizard runs without a window; Ctrl-C ends it"
fi
exec "$exe_dir/importador"
