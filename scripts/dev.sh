#!/usr/bin/env bash
# One entry point from a fresh clone: installs the Debian packages a command
# needs (when missing), then configures, builds and tests through the presets
# of CMakePresets.json (`cmake --list-presets=all` lists them).
#
#   scripts/dev.sh hash <header-hex>   build what an install holds; print that header's digest
#   scripts/dev.sh test [ctest args]   the packages, then the development build and its whole suite
#   scripts/dev.sh package [arm64]     the Debian packages (for arm64: cross-built), lintian-checked
#   scripts/dev.sh reproducible [amd64|arm64]  the packages built twice, varied (reprotest), compared
#                                      byte for byte; both architectures unless one is named
#   scripts/dev.sh bench [FILTER] [--benchmark_...]  the Google Benchmark suite (Release), or what FILTER matches
#   scripts/dev.sh bench lanes [--seconds N] [--cores N] [VESKA_NAME=value ...]
#                                      lane counts with every core busy, as ratios to the reference
#   scripts/dev.sh sanitize            the suite under ASan + UBSan, the threaded tests under TSan
#   scripts/dev.sh build               the development build (build/)
#   scripts/dev.sh fuzz [target] [seconds]  the libFuzzer targets (clang); VELPOW_FUZZ_MERGE=1 keeps finds
#   scripts/dev.sh arm64 [ctest args]  the arm64 cross build and its suite under qemu-aarch64
#                                      (VELPOW_ARM64_PACKAGES=0: without its packages)
#   scripts/dev.sh arm64 run ARGS...   the cross-built vel-pow with ARGS, under emulation
#   scripts/dev.sh cluster-test        the multi-machine recipes run for real here (root; not in test)
#   scripts/dev.sh image               the OCI image from the packages, built offline (root; not in test)
#   scripts/dev.sh install             only the Debian packages that test, package, sanitize and arm64 use
#   scripts/dev.sh help                this text
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"  # where CMakePresets.json is

# Every build (its Python runs the binding and the controller); the packages
# (dpkg-dev's tools, file for CPack) and their check (man-db for the pages);
# what only the suites run: the binding pip-installed offline into fresh
# venvs, an independent Argon2id, qemu-user for a processor without BMI2.
packages=(g++ gcc binutils cmake ninja-build pkg-config libssl-dev libargon2-dev libgtest-dev libbenchmark-dev python3)
package_packages=(dpkg-dev file)
lint_packages=(lintian man-db)
suite_packages=(python3-venv python3-setuptools-whl python3-wheel-whl argon2 qemu-user mypy "${lint_packages[@]}")
arm64_packages=(g++-aarch64-linux-gnu "${package_packages[@]}" "${suite_packages[@]}")
# reprotest's variations: the clock, the order of directory entries, locales.
reproducible_packages=(reprotest diffoscope-minimal faketime disorderfs locales-all)

install_missing() {  # extra packages...
  local missing=() p sudo=() policy=/usr/sbin/policy-rc.d added= status=0
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}" >&2
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  [ -n "${updated:-}" ] || { "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq; updated=1; }
  # Daemons that come with a package (sshd, munged, slurmd) are started by
  # the command that needs them, never by their installation.
  [ -e "$policy" ] || { printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" install -m 755 /dev/stdin "$policy"; added=1; }
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >&2 || status=$?
  [ -z "$added" ] || "${sudo[@]}" rm -f "$policy"
  return "$status"
}

werror=OFF; [ "${CI:-}" = true ] && werror=ON  # CI fails on a warning
configure() { cmake --preset "$1" -DVELPOW_WERROR=$werror >&2; }     # preset
# A compiler per core: more contend for the caches and took a fifth longer.
# A test more: many wait part of their time on the programs they start.
cores=$(nproc); jobs=$((cores + 1))
build() { cmake --build --preset "$1" -j "$cores" "${@:2}" >&2; }     # preset [args]
suite() { ctest --preset "$1" -j "$jobs" "${@:2}"; }                  # preset [ctest args]
timed() { local TIMEFORMAT="$*: %0R s (%0U + %0S CPU-s)"; time "$@"; }  # command...

# The packages (one per install component) from their own Release build with
# Debian's flags, into build-<preset>/packages; lint() checks them as the suite does.
make_packages() {  # preset: package or arm64-package
  local dir=$root/build-$1
  configure "$1"; build "$1"
  rm -rf "$dir/packages" "$dir/cpack"
  (umask 022 && cpack --preset "$1" >&2)
  mkdir -p "$dir/packages"; mv "$dir"/cpack/*.deb "$dir/packages/"
  echo "packages in $dir/packages:" >&2; ls -1 "$dir/packages" >&2
}

lint() { sh tests/packaging/lintian.sh "build-$1/packages"; }  # preset

# Google Benchmark's own options pass through; a first word that is not an
# option is a filter.
bench() {
  [ "${1:-}" != lanes ] || exec build/bench/velpow-lanes-bench "${@:2}"
  [ $# -eq 0 ] || [ "${1#-}" != "$1" ] || set -- "--benchmark_filter=$1" "${@:2}"
  echo "vel-pow-bench: a \"Library was built as DEBUG\" warning below is about Debian's Google Benchmark" \
    "library itself, not the timed code (a Release build)" >&2
  exec build/bench/vel-pow-bench "$@"
}

root_only() { [ "$(id -u)" -eq 0 ] || { echo "scripts/dev.sh $1 runs $2: run it as root" >&2; exit 1; }; }

cmd=${1:-build}
shift $(($# > 0))
case "$cmd" in
  hash)
    [ $# -eq 1 ] || { echo "usage: scripts/dev.sh hash <header-hex>" >&2; exit 2; }
    install_missing; configure dev; build product; exec build/vel-pow hash "$1" ;;
  test)  # the suite lints the packages and installs them; what only it runs is installed meanwhile
    install_missing "${package_packages[@]}"
    install_missing "${suite_packages[@]}" & installing=$!
    timed make_packages package
    configure dev; timed build dev; wait $installing; timed suite dev "$@" ;;
  package)
    if [ "${1:-}" = arm64 ]; then
      install_missing "${arm64_packages[@]}"; scripts/arm64-sysroot.sh make; set -- arm64-package
    else
      install_missing "${package_packages[@]}" "${lint_packages[@]}"; set -- package
    fi
    make_packages "$1"; lint "$1" ;;
  reproducible)
    install_missing "${arm64_packages[@]}" "${reproducible_packages[@]}"
    [ $# -gt 0 ] || set -- amd64 arm64
    status=0
    for arch in "$@"; do
      [ "$arch" != arm64 ] || scripts/arm64-sysroot.sh make
      timed tests/packaging/reproducible.sh "$root" "$arch" "$root/build-reproducible/$arch" || status=1
    done
    exit "$status" ;;
  bench) install_missing; configure dev; build bench; bench "$@" ;;
  sanitize)
    install_missing "${suite_packages[@]}"
    configure asan; timed build asan; timed suite asan
    configure tsan; timed build tsan; timed suite tsan ;;
  build) install_missing "${suite_packages[@]}"; configure dev; build dev ;;  # and what its suite runs
  fuzz) install_missing clang-16 libclang-rt-16-dev; configure fuzz; exec scripts/fuzz.sh "$@" ;;
  cluster-test)
    root_only cluster-test "sshd, munged and Slurm's daemons"
    install_missing openssh-server openssh-client parallel slurm-wlm munge python3-kubernetes python3-yaml prometheus
    configure dev; build product
    exec /usr/bin/python3 tests/cluster/cluster_test.py "$root/build" "$root" ;;  # Debian's, with the packages above
  image)  # a Debian root filesystem from Debian's packages, podman with runc, YAML for the manifest
    root_only image "podman and mmdebstrap"
    install_missing "${package_packages[@]}" "${lint_packages[@]}" mmdebstrap podman runc python3-yaml
    make_packages package; lint package
    exec /usr/bin/python3 scripts/image.py "$root/build-package/packages" "$root/build-package/vel-pow" "$root" ;;
  arm64)
    install_missing "${arm64_packages[@]}"; scripts/arm64-sysroot.sh make
    if [ "${1:-}" = run ]; then
      configure arm64; build arm64-program
      exec qemu-aarch64 -L build-arm64-sysroot build-arm64/vel-pow "${@:2}"
    fi
    # As in `test`, the packages first, for the suite to lint and install (no benchmarks: emulated time means nothing).
    if [ "${VELPOW_ARM64_PACKAGES:-1}" != 0 ]; then timed make_packages arm64-package; fi
    configure arm64; timed build arm64
    timed scripts/arm64-sysroot.sh emulate ctest --preset arm64 -j "$jobs" "$@" ;;
  install) install_missing "${arm64_packages[@]}" ;;
  help | --help | -h) sed -n '/^#   scripts/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" ;;
  *) echo "scripts/dev.sh: unknown command: $cmd (scripts/dev.sh help lists them)" >&2; exit 2 ;;
esac
