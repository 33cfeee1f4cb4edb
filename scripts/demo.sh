#!/usr/bin/env bash
# Installs what is needed, builds, makes the demo target database (embedded Firebird, with its configuration
# and key file beside the wizard) and the demo source folder (DBF tables written by python3-dbf), and starts
# the wizard. In the wizard: choose what to import, "Próximo", then pick the source folder printed below.
# Needs a display (X11 or Wayland); without one, scripts/render-pages.sh shows the pages as pictures instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target importador
exe_dir=build/default/import
bash scripts/firebird-demo-db.sh "$exe_dir"
source_dir="$(cd "$exe_dir" && pwd)/demo/Dravona"
rm -rf "$source_dir"
/usr/bin/python3 scripts/dbf-demo-source.py "$source_dir"
echo "demo source folder (choose it on the folder page): $source_dir"
echo "logs of each run: $(cd "$exe_dir" && pwd)/Logs"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display found (DISPLAY / WAYLAND_DISPLAY unset); run it on a desktop session," >&2
  echo "      or see the pages with: bash scripts/render-pages.sh" >&2
  exit 1
fi
exec "$exe_dir/importador"
