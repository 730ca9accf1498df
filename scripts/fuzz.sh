#!/usr/bin/env bash
# Runs each fuzz target of a fuzzing build for a bounded time:
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# The corpus grows in BUILD_DIR/corpus/<target> (seeded from fuzz/seeds/<target>), a crashing
# input lands in BUILD_DIR/artifacts/. Fails when any target finds a fault.
set -euo pipefail

dir=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$dir"/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi

status=0
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus" "$dir/artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  seeds=()
  [ -d "$root/fuzz/seeds/$t" ] && seeds+=("$root/fuzz/seeds/$t")
  echo "== $t: $seconds s"
  if ! "$dir/fuzz/$t" "${args[@]}" "$corpus" "${seeds[@]}"; then
    echo "== $t found a fault; the input is in $dir/artifacts/" >&2
    status=1
  fi
done
exit $status
