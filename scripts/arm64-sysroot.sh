#!/usr/bin/env bash
# The arm64 side of the cross build, which Debian's cross compiler does not
# bring: the target's libraries and a way to run its programs.
#
#   scripts/arm64-sysroot.sh make            make build-arm64-sysroot (again only
#                                            when the wanted packages change)
#   scripts/arm64-sysroot.sh emulate CMD...  run CMD where arm64 programs start
#                                            under qemu-aarch64
#
# The arm64 libraries come from Debian's arm64 packages, downloaded with a
# private apt state (arm64 lists, an empty list of installed packages) and
# unpacked into a private sysroot: installing them through multiarch would
# replace the machine's own libc6 and OpenSSL with versions matching them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Where the arm64 presets of CMakePresets.json look for it.
sysroot=$root/build-arm64-sysroot
# What the build links, what its programs need at run time, and an arm64
# Python for the binding's tests; apt adds their dependencies.
target_packages=(
  libssl-dev libargon2-dev libgtest-dev libbenchmark-dev
  libc6 libstdc++6 libgcc-s1
  python3-minimal libpython3-stdlib
)

arm64_apt() {  # apt-get arguments...; the private arm64 state beside the sysroot
  local state=$sysroot.apt
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  [ -e "$state/status" ] || : >"$state/status"
  apt-get -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
    -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root "$@"
}

make_sysroot() {
  local stamp=$sysroot/.velpow-packages wanted
  wanted=$(printf '%s\n' "${target_packages[@]}")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then return 0; fi
  local started=$SECONDS
  echo "arm64: making the sysroot $sysroot" >&2
  arm64_apt update -qq >&2
  # What installing them on an empty arm64 system would bring, at the
  # versions it would bring.
  local -a debs
  mapfile -t debs < <(arm64_apt -s install --no-install-recommends "${target_packages[@]}" |
    awk '$1 == "Inst" { gsub(/[()]/, "", $3); print $2 "=" $3 }')
  [ ${#debs[@]} -gt 0 ] || { echo "arm64: apt found nothing to download" >&2; return 1; }
  local download=$sysroot.apt/debs
  rm -rf "$download" "$sysroot"
  mkdir -p "$download" "$sysroot"
  (cd "$download" && arm64_apt download "${debs[@]}" >&2)
  unpack "$download"/*.deb
  printf '%s\n' "$wanted" >"$stamp"
  echo "arm64: sysroot of ${#debs[@]} packages made in $((SECONDS - started)) s" >&2
}

# Unpacks each package into the sysroot and records it in a dpkg database of
# the sysroot's own (.dpkg: status, file lists, shlibs and symbols files, the
# file lists naming the sysroot's paths). dpkg-shlibdeps reads it to give the
# arm64 packages their dependencies on the arm64 libraries.
unpack() {  # debs...
  local admin=$sysroot.dpkg deb control package file
  rm -rf "$admin"
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/status"
  echo 1 >"$admin/info/format"  # file names with :arm64 for Multi-Arch: same
  for deb in "$@"; do
    dpkg-deb -x "$deb" "$sysroot"
    control=$(mktemp -d)
    dpkg-deb -e "$deb" "$control"
    package=$(dpkg-deb -f "$deb" Package)
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" != same ] || package=$package:arm64
    dpkg-deb -f "$deb" Package Version Architecture Multi-Arch Maintainer Depends Pre-Depends Provides Description |
      sed '1a Status: install ok installed' >>"$admin/status"
    echo >>"$admin/status"
    for file in shlibs symbols; do
      [ ! -f "$control/$file" ] || cp "$control/$file" "$admin/info/$package.$file"
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' -e '/^\.$/d' |
      sed "s|^|$sysroot|" >"$admin/info/$package.list"
    rm -rf "$control"
  done
}

# Runs a command in a user and mount namespace of its own in which arm64
# programs start under qemu-aarch64 (a binfmt_misc registration there, gone
# with the namespace), so that arm64 test programs can start other arm64
# programs. The machine's own binfmt_misc is never touched. The emulator is
# registered itself, so a program is started by one exec, as natively; with
# P it gets the argv[0] the program was started with and passes it on, and it
# finds the sysroot through QEMU_LD_PREFIX, which the programs inherit.
emulate() {  # command...
  # The ELF header of an arm64 executable or shared object, and what of it
  # must match.
  local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  local emulator
  emulator=$(command -v qemu-aarch64)
  QEMU_LD_PREFIX=$sysroot exec unshare --user --map-root-user --mount -- sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register || {
        echo "arm64: cannot register qemu-aarch64 in a namespace of this run (needs Linux 6.7 or later)" >&2
        exit 125
      }
    shift
    exec "$@"' sh ":velpow-aarch64:M::$magic:$mask:$emulator:FP" "$@"
}

case "${1:-}" in
  make) make_sysroot ;;
  emulate) shift; emulate "$@" ;;
  *) sed -n '/^#   scripts/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac
