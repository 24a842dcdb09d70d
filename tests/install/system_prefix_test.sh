#!/bin/sh
# `cmake --install` into /usr/local, as a developer on Debian runs it, then
# the installed files used with no variable set: a C program built with
# pkg-config and run (the loader finds libvelpow.so.1 through the cache that
# the install rebuilt), `import velpow` in the interpreter the build targets,
# the installed commands and their manual pages.
#
# It runs in a mount namespace of its own: /usr/local is an empty tmpfs there
# and /etc an overlay whose changes (ldconfig's new cache) go to a scratch
# folder, so the machine's own folders are never touched. Needs root and
# unshare; skipped (status 77) otherwise.
#   system_prefix_test.sh <build-dir> <source-dir> <version>
set -eu
build=$1
source=$2
version=$3
. "$(dirname "$0")/../support/facts.sh"
expected=$(known_digest fork_height_4_bytes)

if [ -z "${VELPOW_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: needs root and a mount namespace of its own"
    exit 77
  fi
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  if [ "$prefix" != /usr/local ]; then
    echo "skipped: the build is configured for $prefix, not /usr/local"
    exit 77
  fi
  exec env VELPOW_IN_NAMESPACE=1 unshare --mount --propagation private sh "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/etc-changes" "$scratch/etc-work" "$scratch/home"
mount -t tmpfs tmpfs /usr/local
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-changes,workdir=$scratch/etc-work" /etc

has() { grep -q "$2" "$1" || { echo "  '$2' not in:" >&2; cat "$1" >&2; return 1; }; }

cmake --install "$build" >"$scratch/install.log"
check "the install ran ldconfig and said so" has "$scratch/install.log" \
  "velpow: ran ldconfig: programs find libvelpow.so.1 in /usr/local/lib"
python=$(sed -n 's/^VELPOW_PYTHON3:FILEPATH=//p' "$build/CMakeCache.txt")
check "the install said the interpreter finds the module" has "$scratch/install.log" \
  "velpow: $python finds the velpow module in /usr/local/"

# From here on, nothing of the build's environment: a login's PATH and HOME.
plain() { (cd "$scratch" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$scratch/home" "$@"); }

plain sh -c "cc -std=c99 -Wall -Wextra -Werror '$source/examples/hash_header.c' \
  \$(pkg-config --cflags --libs velpow) -o '$scratch/hash_header'"
check "a C program built with pkg-config runs" same "$(plain "$scratch/hash_header" 0000830e)" "$expected"
check "it runs the installed library" sh -c "ldd '$scratch/hash_header' | grep -q '=> /usr/local/lib/libvelpow.so.1 '"

check "import velpow in $python" same "$(plain "$python" -c '
import velpow
assert velpow.__file__.startswith("/usr/local/"), velpow.__file__
print(velpow.hash(bytes.fromhex("0000830e")).hex())')" "$expected"

check "vel-pow on PATH" same "$(plain vel-pow hash 0000830e)" "$expected"
check "vel-pow-tune --help" sh -c "env -i PATH=/usr/local/bin:/usr/bin:/bin vel-pow-tune --help | grep -q '^usage: vel-pow-tune'"
check "vel-pow-controller --version" same "$(plain vel-pow-controller --version)" "vel-pow-controller (vel-pow) $version"
header=0000830e$(printf '%0288d' 0)
check "vel-pow-controller searches with the installed vel-pow" same \
  "$(plain vel-pow-controller --header "$header" --target "a$(printf '%063d' 0)" --start 1 --end 2 \
     --workers 1 --continuous </dev/null 2>/dev/null)" \
  "SOLVED 1 $(known_digest header_148_nonce_1)
EXHAUSTED"
for page in vel-pow.1 vel-pow-tune.1 vel-pow-controller.1 velpow.3; do
  check "man finds $page" same "$(plain man -w "${page%.*}" 2>&1)" "/usr/local/share/man/man${page##*.}/$page.gz"
done
check "the guide is installed" test -s /usr/local/share/doc/vel-pow/integration.md.gz

report
