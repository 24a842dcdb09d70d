#!/bin/sh
# Installs the program and library components into a scratch prefix and runs
# vel-pow-tune from there with no library path set: it must find the
# libvelpow installed beside it, and its settings must drive the installed
# vel-pow.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
for component in program library; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
unset LD_LIBRARY_PATH
. "$(dirname "$0")/../support/facts.sh"
expected=$(known_digest fork_height_4_bytes)

check "installed vel-pow-tune --help" sh -c "'$prefix/bin/vel-pow-tune' --help >/dev/null"
check "the installed vel-pow with vel-pow-tune's settings" same \
  "$(env $("$prefix/bin/vel-pow-tune" --seconds 1 2>/dev/null) "$prefix/bin/vel-pow" hash 0000830e)" "$expected"
report
