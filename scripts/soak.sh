#!/usr/bin/env bash
# Soak the built program: a continuous two-lane grind for ten minutes (or
# --seconds N) under a stream of THROTTLE changes, garbage and very long
# lines; prints its figures and fails if memory grows, reports stop, the
# control thread spins or the counts do not add up.
#
#   scripts/soak.sh [--seconds N] [--rate WRITES_PER_SECOND]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELPOW_BUILD_DIR:-$root/build}
[ -x "$build/vel-pow" ] || "$root/scripts/dev.sh" build
exec python3 "$root/scripts/soak.py" --binary "$build/vel-pow" "$@"
