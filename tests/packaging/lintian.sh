#!/bin/sh
# Lintian over the Debian packages, pedantic, failing on an error or a
# warning. It renders their manual pages with man --warnings and reads their
# NAME lines with lexgrog. It needs no privilege: as root it runs as nobody,
# on copies that user may read, where the system lets root become nobody; where
# it refuses (a user namespace that maps root alone: "cannot set groups"), it
# runs as root and says so. Info tags are not shown: the only one,
# hardening-no-fortify-functions, is a guess that hardening.sh settles by
# reading the binaries.
#   lintian.sh <package-dir>
set -eu
packages=$1
if ! ls "$packages"/*.deb >/dev/null 2>&1; then
  echo "no packages in $packages: scripts/dev.sh test or package makes them" >&2
  exit 77
fi
options="--fail-on error,warning --pedantic"
[ "$(id -u)" -eq 0 ] || exec lintian $options "$packages"/*.deb
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
chmod 755 "$copies"
cp "$packages"/*.deb "$copies"/
# From a folder that user may enter: lintian returns to the folder it started
# in, and a clone in root's home is closed to other users.
cd "$copies"
if refusal=$(runuser -u nobody -- true 2>&1); then
  runuser -u nobody -- lintian $options ./*.deb
else
  echo "lintian.sh: runs as root: this system does not let root become nobody ($refusal)"
  lintian $options ./*.deb
fi
