#!/usr/bin/env bash
# Formats every C++ source and header the repository tracks with the layout in .clang-format.
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; list the files that differ and fail if there are any
#   scripts/format.sh [--check] FILE...   only the files named
# Needs clang-format 16 (Debian's clang-format-16; scripts/install-deps.sh installs it): other versions lay out
# some constructs differently, so everyone formats with the same one. CLANG_FORMAT overrides the program;
# JOBS sets how many run at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

tool="${CLANG_FORMAT:-clang-format-16}"
if ! command -v "$tool" >/dev/null; then
  echo "format: $tool not found (scripts/install-deps.sh installs clang-format-16)" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.h' '*.cpp')
fi
((${#files[@]})) || exit 0

if ((check)); then
  differ=()
  for f in "${files[@]}"; do
    if ! "$tool" --style=file "$f" | cmp -s - "$f"; then differ+=("$f"); fi
  done
  if ((${#differ[@]})); then
    printf '%s\n' "${differ[@]}"
    echo "format: ${#differ[@]} file(s) differ from .clang-format; run scripts/format.sh" >&2
    exit 1
  fi
  exit 0
fi

printf '%s\0' "${files[@]}" | xargs -0 -n 20 -P "$jobs" "$tool" -i --style=file
