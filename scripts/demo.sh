#!/usr/bin/env bash
# Installs what is needed, builds, and starts the wizard. Needs a display (X11 or Wayland); without one,
# scripts/render-pages.sh shows the pages as pictures instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target importador

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display found (DISPLAY / WAYLAND_DISPLAY unset); run it on a desktop session," >&2
  echo "      or see the pages with: bash scripts/render-pages.sh" >&2
  exit 1
fi
exec build/default/import/importador
