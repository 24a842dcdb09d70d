#!/usr/bin/env bash
# Builds the Debian packages twice with reprotest, each time with
# `scripts/dev.sh package` from a fresh copy of the source, and compares the
# two sets byte for byte. Each copy's files take the time its build starts,
# as a fresh clone's take the checkout's. The second build runs in another
# folder, more than half a year ahead (faketime), in another time zone,
# locale and umask, with another home, PATH, domain and host name, kernel
# version, processor count, address-space layout and order of directory
# entries (disorderfs); only the user stays. On a difference reprotest shows
# diffoscope's report and the status is 1.
#
#   reproducible.sh <source-dir> <arch> <out-dir>
#
# <arch> is amd64 or arm64 (cross-built: the sysroot scripts/dev.sh made is
# shared by both copies, as the machine's own libraries are). The copy holds
# what git lists, committed or not, and no build folder. <out-dir> keeps the
# packages of both builds, and diffoscope's report on a difference.
set -euo pipefail
source=$1
arch=$2
out=$3
case $arch in
  amd64) package=(package); built=build-package ;;
  arm64) package=(package arm64); built=build-arm64-package ;;
  *) echo "reproducible.sh: amd64 or arm64, not '$arch'" >&2; exit 2 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/vel-pow
mkdir "$tree"
git -C "$source" ls-files -z --cached --others --exclude-standard |
  tar -C "$source" --null --ignore-failed-read -T - -c | tar -C "$tree" -x
if [ "$arch" = arm64 ]; then
  for part in build-arm64-sysroot build-arm64-sysroot.dpkg; do ln -s "$source/$part" "$tree/$part"; done
fi

# Each copy's files the time its build starts, by the machine's clock: under
# faketime's they would be newer than everything the build writes, which the
# file system times by the machine's, and ninja would configure forever.
touch='env -u LD_PRELOAD -u FAKETIME find . -exec touch -h {} +'
rm -rf "$out"
mkdir -p "$(dirname "$out")"
# A compiler cache would hand both builds the same objects and hide a path
# that either compiled in.
env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
  reprotest --verbosity=1 --vary=-user_group --store-dir="$out" --source-root="$tree" \
  "$touch && scripts/dev.sh ${package[*]}" "$built/packages/*.deb"
