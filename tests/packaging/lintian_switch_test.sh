#!/bin/sh
# lintian.sh as root: lintian runs as nobody where the system allows that,
# and as root, saying so, where it refuses (a user namespace that maps root
# alone); either way its status is lintian's. A stand-in lintian first on
# PATH tells who ran it and fails when asked to.
#   lintian_switch_test.sh <lintian.sh>
set -eu
lintian_sh=$1
. "$(dirname "$0")/../support/facts.sh"
if [ "$(id -u)" -ne 0 ] || ! unshare --user --map-root-user true 2>/dev/null; then
  echo "skipped: needs root and user namespaces"
  exit 77
fi
# Inside such a namespace already (the emulated suite runs in one), root has
# no nobody to become: the switch is tried where root is root.
if ! runuser -u nobody -- true 2>/dev/null; then
  echo "skipped: root here cannot become nobody"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/bin" "$scratch/packages"
printf '#!/bin/sh\necho "lintian as $(id -un) on $*"\nexit ${STAND_IN_STATUS:-0}\n' >"$scratch/bin/lintian"
chmod 755 "$scratch/bin/lintian"
: >"$scratch/packages/a_1_all.deb"
lint() { PATH=$scratch/bin:$PATH "$@" sh "$lintian_sh" "$scratch/packages" 2>&1; }  # [command prefix...]
fails() { ! "$@" >/dev/null; }
refused="unshare --user --map-root-user"
ran="on --fail-on error,warning --pedantic ./a_1_all.deb"

check "root: lintian runs as nobody" same "$(lint)" "lintian as nobody $ran"
check "refused: lintian runs as root, after saying why" same "$(lint $refused | sed 's/ (runuser: .*)$/ (...)/')" \
  "lintian.sh: runs as root: this system does not let root become nobody (...)
lintian as root $ran"
check "lintian's failure is the test's, as nobody" fails lint env STAND_IN_STATUS=1
check "lintian's failure is the test's, as root" fails lint $refused env STAND_IN_STATUS=1
rm "$scratch/packages/a_1_all.deb"
check "no packages: skipped" same "$(lint >/dev/null || echo $?)" 77
report
