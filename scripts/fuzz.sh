#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset (scripts/dev.sh fuzz configures
# it): each target, or the one named, for that many seconds (default 60) on a
# scratch copy of its corpus. VELPOW_FUZZ_MERGE=1 merges the finds that reach
# new edges back into fuzz/corpus, minimised (hit counts are left out, which
# would keep hundreds of near-copies); a merge without news changes nothing.
#
#   scripts/fuzz.sh [target|all] [seconds]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
# The targets fuzz/CMakeLists.txt builds, as its configuration lists them.
mapfile -t targets <"$build/fuzz/targets"
seconds=${2:-60}
if [ -n "${1:-}" ] && [ "$1" != all ]; then
  [[ " ${targets[*]} " == *" $1 "* ]] || { echo "scripts/fuzz.sh: no target $1 (targets: ${targets[*]})" >&2; exit 2; }
  targets=("$1")
fi

for t in "${targets[@]}"; do cmake --build "$build" --target "fuzz_$t" >&2; done
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  corpus=$root/fuzz/corpus/$t
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp -r "$corpus/." "$scratch/"
  max_len=512
  [ "$t" != kernels ] || max_len=620
  echo "== fuzz_$t for $seconds s" >&2
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$scratch"
  if [ "${VELPOW_FUZZ_MERGE:-0}" = 1 ]; then
    "$build/fuzz/fuzz_$t" -merge=1 -use_counters=0 -max_len="$max_len" "$corpus" "$scratch" >&2
    echo "corpus $t: $(ls "$corpus" | wc -l) files" >&2
  fi
  rm -rf "$scratch"
done
