# Sourced by the scripts that build or run in parallel: sets `jobs` to JOBS when it is set (a positive whole
# number, for a machine shared with others), else to the number of processors.
jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a positive whole number (it is \"$jobs\")" >&2
  exit 2
fi
