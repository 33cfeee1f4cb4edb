#!/usr/bin/env bash
# Installs what is needed, builds, makes the demo target database (embedded Firebird, with its configuration
# and key file beside the wizard) and starts the wizard. Needs a display (X11 or Wayland); without one,
# scripts/render-pages.sh shows the pages as pictures instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target importador
bash scripts/firebird-demo-db.sh build/default/import

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display found (DISPLAY / WAYLAND_DISPLAY unset); run it on a desktop session," >&2
  echo "      or see the pages with: bash scripts/render-pages.sh" >&2
  exit 1
fi
exec build/default/import/importador
