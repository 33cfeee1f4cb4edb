#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (preset "fuzz", clang) and runs each for its share of about a minute.
# A crash, a sanitizer report or a leak fails the script; the reproducer is left in build/fuzz/artifacts.
# JOBS sets the number of parallel compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
total=${FUZZ_SECONDS:-60}

targets=()
for f in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$f" .cpp)")
done
((${#targets[@]})) || exit 0

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"

share=$((total / ${#targets[@]}))
((share > 0)) || share=1
mkdir -p build/fuzz/artifacts
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  # Committed seeds (fuzz/seeds/<target>/) start the corpus where the fuzzer has none yet.
  if [ -d "fuzz/seeds/$t" ]; then cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true; fi
  echo "== fuzz $t (${share}s)"
  "build/fuzz/fuzz/$t" "$corpus" -max_total_time="$share" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build/fuzz/artifacts/$t-" 2>&1 | tail -n 3
  test "${PIPESTATUS[0]}" -eq 0
done
