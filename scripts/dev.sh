#!/usr/bin/env bash
# One entry point from a fresh clone: installs the Debian packages the build and
# tests need (when missing), configures and builds what the command needs,
# then runs it.
#
#   scripts/dev.sh hash <header-hex>   build vel-pow, then print that header's digest
#   scripts/dev.sh test                build, make the packages, then run the whole test suite
#   scripts/dev.sh package             make the Debian packages and check them with lintian
#   scripts/dev.sh bench [FILTER] [--benchmark_... options]
#                                      build the benchmarks (Release), then run
#                                      those whose name matches the regular
#                                      expression FILTER (default: all)
#   scripts/dev.sh bench lanes [--cores N] [--rounds N] [--slice S] [VESKA_NAME=value ...]
#                                      lane counts with every core busy: the
#                                      reference kernel, velpow_hash_many and
#                                      vel-pow grind (a pinned process per
#                                      core) in interleaved rounds, as ratios
#                                      to the best reference
#   scripts/dev.sh sanitize            the whole suite under ASan + UBSan, then the
#                                      threaded tests under TSan (each its own build)
#   scripts/dev.sh build               build only
#   scripts/dev.sh fuzz [target] [seconds]
#                                      build the libFuzzer targets with clang in
#                                      build-fuzz and run one (or each) for that
#                                      long (default 60 s) on a scratch copy of
#                                      its corpus; VELPOW_FUZZ_MERGE=1 merges new
#                                      finds back into fuzz/corpus, minimised
#   scripts/dev.sh cluster-test        the multi-machine recipes of examples/cluster
#                                      run for real on this machine: GNU parallel
#                                      over ssh to an sshd on 127.0.0.1, a Slurm
#                                      job array on a one-node Slurm, the
#                                      Kubernetes Job checked offline and its pod
#                                      command run per index. Installs what it
#                                      needs, starts and stops its own daemons;
#                                      needs root. Not part of `test`.
#   scripts/dev.sh image               the packages, then the OCI image vel-pow:<version>
#                                      built from them offline (a Debian 12 base by
#                                      mmdebstrap, podman build --network=none) and
#                                      checked against the program outside; needs
#                                      root. Not part of `test`.
#   scripts/dev.sh arm64 [ctest args]  cross-build program, library and tests for
#                                      arm64 into build-arm64 (a private sysroot
#                                      of Debian's arm64 packages) and run the
#                                      suite under qemu-aarch64
#   scripts/dev.sh arm64 run ARGS...   run the cross-built vel-pow with ARGS
#   scripts/dev.sh package arm64       the four Debian packages for arm64, with lintian
#   scripts/dev.sh help                this text
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELPOW_BUILD_DIR:-$root/build}

usage() {
  sed -n '/^#   scripts/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
}

packages=(
  g++ gcc binutils cmake ninja-build pkg-config
  libssl-dev libargon2-dev libgtest-dev libbenchmark-dev
  # the library's binding, the reference controller and their tests; the
  # binding installed with pip into a fresh venv, offline, with Debian's
  # setuptools and wheel
  python3 python3-venv python3-setuptools-whl python3-wheel-whl
  # independent Argon2id and a processor without BMI2 for the tests
  argon2 qemu-user
)
# The Debian packages: dpkg-shlibdeps, dpkg-gensymbols and dpkg-buildflags,
# file (CPack's DEB generator uses it), lintian, and man-db's checks of the
# manual pages. dpkg-deb --root-owner-group makes fakeroot unnecessary. The
# test suite unpacks the packages it makes into a scratch root.
package_packages=(dpkg-dev file lintian man-db)

# Only the fuzz command needs these: the product and its tests stay on g++.
fuzz_packages=(clang-16 libclang-rt-16-dev)

# Only cluster-test: an sshd and GNU parallel; Slurm's daemons and clients
# with munge; the Kubernetes client library for Python (its models check the
# Job manifest offline) and YAML.
# And a Prometheus server (with promtool) that scrapes the controller.
cluster_packages=(openssh-server openssh-client parallel slurm-wlm munge python3-kubernetes python3-yaml
  prometheus)

# Only image: a Debian root filesystem made from Debian's packages, podman
# with runc to build and run the image, and YAML for the manifest it runs.
image_packages=(mmdebstrap podman runc python3-yaml)

install_missing() {
  local missing=() p
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  # Daemons that come with a package (sshd, munged, slurmd) are started by the
  # command that needs them, never by their installation.
  local policy=/usr/sbin/policy-rc.d added=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    added=yes
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    status=$?
  [ "$added" = no ] || "${sudo[@]}" rm -f "$policy"
  return "$status"
}

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The packages are made in a build folder of their own, beside the normal one.
package_build=${VELPOW_PACKAGE_BUILD_DIR:-$build-package}
package_dir=$package_build/packages

configure_and_build() {  # [build folder] [extra cmake options...]
  local dir=${1:-$build}
  [ $# -gt 0 ] && shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELPOW_WERROR="$werror" "$@" >&2
  cmake --build "$dir" ${build_targets:+--target $build_targets} >&2
}

# The threads of this program: the grind with its control thread, and the
# library's contexts on several threads; and the executables that hold them.
tsan_tests='^(Grind|Control|Api[.]ContextsRunConcurrently)'
tsan_targets='vel-pow velpow_unit_tests velpow_cli_tests velpow_api_tests'

sanitize() {
  local asan=${VELPOW_ASAN_BUILD_DIR:-$root/build-asan} tsan=${VELPOW_TSAN_BUILD_DIR:-$root/build-tsan}
  local started=$SECONDS
  configure_and_build "$asan" -DVELPOW_SANITIZE=ON -DVELPOW_BENCH=OFF
  (cd "$asan" && ctest --output-on-failure -j "$(nproc)")
  echo "sanitize: ASan + UBSan stage took $((SECONDS - started)) s" >&2
  started=$SECONDS
  build_targets=$tsan_targets configure_and_build "$tsan" -DVELPOW_TSAN=ON -DVELPOW_BENCH=OFF
  (cd "$tsan" && ctest --output-on-failure -j "$(nproc)" -R "$tsan_tests")
  echo "sanitize: TSan stage took $((SECONDS - started)) s" >&2
}

package_cmake_args=()  # the arm64 packages add their toolchain
# A Release build for /usr with Debian's flags (hardening=+all adds immediate
# binding), only what the packages hold; CPack makes one .deb per install
# component into $package_dir; then the manual pages and the packages are
# checked.
make_packages() {
  local cppflags cflags cxxflags ldflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(cd "$root" && dpkg-buildflags --get CPPFLAGS)
  cflags="$(cd "$root" && dpkg-buildflags --get CFLAGS) $cppflags"
  cxxflags="$(cd "$root" && dpkg-buildflags --get CXXFLAGS) $cppflags"
  ldflags=$(cd "$root" && dpkg-buildflags --get LDFLAGS)
  cmake -S "$root" -B "$package_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVELPOW_DEB=ON -DVELPOW_TESTS=OFF -DVELPOW_WERROR="$werror" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "${package_cmake_args[@]}" >&2
  cmake --build "$package_build" -j 2 >&2
  rm -rf "$package_dir" "$package_build/cpack"
  (cd "$package_build" && umask 022 && cpack -G DEB -B "$package_build/cpack" >&2)
  mkdir -p "$package_dir"
  mv "$package_build"/cpack/*.deb "$package_dir"/

  local page
  for page in "$root"/man/*.[1-8]; do
    lexgrog "$page" >/dev/null || { echo "lexgrog cannot read the NAME section of $page" >&2; return 1; }
    if [ -n "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ]; then
      LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null
      echo "man --warnings complains about $page" >&2
      return 1
    fi
  done
  # Lintian unpacks what it checks, which needs no privilege: as root it
  # runs as nobody, on copies it may read wherever the clone is. Info tags
  # are not shown: the only one, hardening-no-fortify-functions, is a guess
  # that tests/packaging/hardening.sh settles by reading the binaries.
  local lint=(lintian --fail-on error,warning --pedantic) copies=$package_dir
  if [ "$(id -u)" -eq 0 ]; then
    copies=$(mktemp -d)
    chmod 755 "$copies"
    cp "$package_dir"/*.deb "$copies"/
    lint=(runuser -u nobody -- "${lint[@]}")
  fi
  local status=0
  "${lint[@]}" "$copies"/*.deb >&2 || status=$?
  [ "$copies" = "$package_dir" ] || rm -rf "$copies"
  [ "$status" -eq 0 ] || return "$status"
  echo "packages in $package_dir:" >&2
  ls -1 "$package_dir" >&2
}

# arm64: a cross build with Debian's cross compiler, tested under qemu-user.
# The arm64 libraries come from Debian's arm64 packages, downloaded with a
# private apt state (arm64 lists, an empty list of installed packages) and
# unpacked into a private sysroot: installing them through multiarch would
# replace the machine's own libc6 and OpenSSL with versions matching them.
arm64_host_packages=(g++-aarch64-linux-gnu qemu-user)
# What the build links, what its programs need at run time, and an arm64
# Python for the binding's tests; apt adds their dependencies.
arm64_target_packages=(
  libssl-dev libargon2-dev libgtest-dev libbenchmark-dev
  libc6 libstdc++6 libgcc-s1
  python3-minimal libpython3-stdlib
)
arm64_build=${VELPOW_ARM64_BUILD_DIR:-$root/build-arm64}
arm64_sysroot=${VELPOW_ARM64_SYSROOT:-$root/build-arm64-sysroot}
arm64_package_build=${VELPOW_ARM64_PACKAGE_BUILD_DIR:-$root/build-arm64-package}

arm64_apt() {  # apt-get arguments...; the private arm64 state under the sysroot's .apt
  local state=$arm64_sysroot.apt
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  [ -e "$state/status" ] || : >"$state/status"
  apt-get -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 \
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
    -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root "$@"
}

# The sysroot is made again only when the wanted packages change.
arm64_make_sysroot() {
  local stamp=$arm64_sysroot/.velpow-packages wanted
  wanted=$(printf '%s\n' "${arm64_target_packages[@]}")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then return 0; fi
  local started=$SECONDS
  echo "arm64: making the sysroot $arm64_sysroot" >&2
  arm64_apt update -qq >&2
  # What installing them on an empty arm64 system would bring, at the
  # versions it would bring.
  local -a debs
  mapfile -t debs < <(arm64_apt -s install --no-install-recommends "${arm64_target_packages[@]}" |
    awk '$1 == "Inst" { gsub(/[()]/, "", $3); print $2 "=" $3 }')
  [ ${#debs[@]} -gt 0 ] || { echo "arm64: apt found nothing to download" >&2; return 1; }
  local download=$arm64_sysroot.apt/debs
  rm -rf "$download" "$arm64_sysroot"
  mkdir -p "$download" "$arm64_sysroot"
  (cd "$download" && arm64_apt download "${debs[@]}" >&2)
  arm64_unpack "$download"/*.deb
  printf '%s\n' "$wanted" >"$stamp"
  echo "arm64: sysroot of ${#debs[@]} packages made in $((SECONDS - started)) s" >&2
}

# Unpacks each package into the sysroot and records it in a dpkg database of
# the sysroot's own (.dpkg: status, file lists, shlibs and symbols files, the
# file lists naming the sysroot's paths). dpkg-shlibdeps reads it to give the
# arm64 packages their dependencies on the arm64 libraries.
arm64_unpack() {  # debs...
  local admin=$arm64_sysroot.dpkg deb control package file
  rm -rf "$admin"
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/status"
  echo 1 >"$admin/info/format"  # file names with :arm64 for Multi-Arch: same
  for deb in "$@"; do
    dpkg-deb -x "$deb" "$arm64_sysroot"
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
      sed "s|^|$arm64_sysroot|" >"$admin/info/$package.list"
    rm -rf "$control"
  done
}

arm64_configure_and_build() {  # [extra cmake options...]
  local cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
    -DVELPOW_ARM64_SYSROOT="$arm64_sysroot")
  configure_and_build "$arm64_build" "${cmake_args[@]}" "$@"
}

# Runs a command in a user and mount namespace of its own in which arm64
# programs start under qemu-aarch64 (a binfmt_misc registration there, gone
# with the namespace), so that arm64 test programs can start other arm64
# programs. The machine's own binfmt_misc is never touched. The emulator is
# registered itself, so a program is started by one exec, as natively; with
# P it gets the argv[0] the program was started with and passes it on, and it
# finds the sysroot through QEMU_LD_PREFIX, which the programs inherit.
arm64_emulated() {  # command...
  # The ELF header of an arm64 executable or shared object, and what of it
  # must match.
  local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  local emulator
  emulator=$(command -v qemu-aarch64)
  QEMU_LD_PREFIX=$arm64_sysroot unshare --user --map-root-user --mount -- sh -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register || {
        echo "arm64: cannot register qemu-aarch64 in a namespace of this run (needs Linux 6.7 or later)" >&2
        exit 125
      }
    shift
    exec "$@"' sh ":velpow-aarch64:M::$magic:$mask:$emulator:FP" "$@"
}

# The four packages for arm64, made and checked as the amd64 ones are, from
# a cross build with arm64's build flags; dpkg-shlibdeps and dpkg-gensymbols
# read arm64 binaries with the cross binutils and find the libraries'
# packages in the sysroot's dpkg database.
arm64_make_packages() {
  (
    export DEB_HOST_ARCH=arm64 DPKG_ADMINDIR=$arm64_sysroot.dpkg
    package_build=$arm64_package_build
    package_dir=$arm64_package_build/packages
    package_cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
      -DVELPOW_ARM64_SYSROOT="$arm64_sysroot")
    make_packages
  )
}

# As `test` does for amd64: the packages first (the suite uses them from a
# scratch root), then the build and the whole suite. Benchmarks are left out:
# timings under emulation mean nothing.
arm64_test() {  # ctest arguments...
  local started=$SECONDS
  arm64_make_sysroot
  # VELPOW_ARM64_PACKAGES=0 leaves the packages out (CI, for its time; the
  # package test then skips): scripts/dev.sh package arm64 makes them alone.
  [ "${VELPOW_ARM64_PACKAGES:-1}" = 0 ] || arm64_make_packages
  echo "arm64: sysroot and packages took $((SECONDS - started)) s" >&2
  started=$SECONDS
  arm64_configure_and_build -DVELPOW_BENCH=OFF -DVELPOW_PACKAGE_DIR="$arm64_package_build/packages" \
    -DVELPOW_TARGET_PYTHON3="$arm64_sysroot/usr/bin/python3"
  echo "arm64: build took $((SECONDS - started)) s" >&2
  started=$SECONDS
  (cd "$arm64_build" && arm64_emulated ctest --output-on-failure -j "$(nproc)" "$@")
  echo "arm64: tests under emulation took $((SECONDS - started)) s" >&2
}

# libstdc++ 12 offers <expected> only to compilers that announce concepts
# 202002L; clang 16 implements them but announces 201907L.
fuzz_cxx_flags="-D__cpp_concepts=202002L -Wno-macro-redefined -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

fuzz() {
  local fuzz_build=${VELPOW_FUZZ_BUILD_DIR:-$root/build-fuzz}
  local targets=(hex text operands throttle control veska kernels)
  local seconds=${2:-60}
  if [ -n "${1:-}" ] && [ "$1" != all ]; then targets=("$1"); fi
  cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELPOW_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="$fuzz_cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >&2
  local t
  for t in "${targets[@]}"; do cmake --build "$fuzz_build" -j2 --target "fuzz_$t" >&2; done
  for t in "${targets[@]}"; do
    local corpus=$root/fuzz/corpus/$t scratch
    scratch=$(mktemp -d)
    cp -r "$corpus/." "$scratch/"
    mkdir -p "$fuzz_build/artifacts"
    local max_len=512
    [ "$t" = kernels ] && max_len=620
    echo "== fuzz_$t for $seconds s" >&2
    "$fuzz_build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$fuzz_build/artifacts/$t-" "$scratch" || { rm -rf "$scratch"; return 1; }
    if [ "${VELPOW_FUZZ_MERGE:-0}" = 1 ]; then
      # Only the finds that reach new edges join the corpus (hit counts are
      # left out, which would keep hundreds of near-copies); what is there
      # stays, so a merge without news changes nothing.
      "$fuzz_build/fuzz/fuzz_$t" -merge=1 -use_counters=0 -max_len="$max_len" "$corpus" "$scratch" >&2
      echo "corpus $t: $(ls "$corpus" | wc -l) files" >&2
    fi
    rm -rf "$scratch"
  done
}

# The benchmarks' own arguments: a first word that is not an option is a
# filter, as Google Benchmark's --benchmark_filter takes it.
bench() {
  if [ "${1:-}" = lanes ]; then
    shift
    exec "$build/bench/velpow-lanes-bench" "$@"
  fi
  local args=("$@")
  if [ ${#args[@]} -gt 0 ] && [ "${args[0]#-}" = "${args[0]}" ]; then
    args[0]=--benchmark_filter=${args[0]}
  fi
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
  # Debian's libbenchmark is compiled without NDEBUG, so it prints "Library
  # was built as DEBUG" whatever the build of the code it times.
  echo "vel-pow-bench: a $type build; a \"Library was built as DEBUG\" warning below is about Debian's" \
    "Google Benchmark library itself, not the timed code" >&2
  exec "$build/bench/vel-pow-bench" "${args[@]}"
}

cmd=${1:-build}
[ $# -gt 0 ] && shift
case "$cmd" in
  hash | test | package | bench | sanitize | build | fuzz | cluster-test | image | arm64) ;;
  help | --help | -h) usage; exit 0 ;;
  *) echo "scripts/dev.sh: unknown command: $cmd" >&2; usage >&2; exit 2 ;;
esac
if [ "$cmd" = hash ] && [ $# -ne 1 ]; then
  echo "usage: scripts/dev.sh hash <header-hex>" >&2
  exit 2
fi
if [ "$cmd" = cluster-test ] && [ "$(id -u)" -ne 0 ]; then
  echo "scripts/dev.sh cluster-test starts sshd, munged and Slurm's daemons: run it as root" >&2
  exit 1
fi
if [ "$cmd" = image ]; then
  [ "$(id -u)" -eq 0 ] || { echo "scripts/dev.sh image runs podman and mmdebstrap as root: run it as root" >&2; exit 1; }
  install_missing "${package_packages[@]}" "${image_packages[@]}"
  make_packages
  exec /usr/bin/python3 "$root/scripts/image.py" "$package_dir" "$package_build/vel-pow" "$root"
fi
if [ "$cmd" = arm64 ] || { [ "$cmd" = package ] && [ "${1:-}" = arm64 ]; }; then
  install_missing "${arm64_host_packages[@]}" "${package_packages[@]}"
  case "$cmd ${1:-}" in
    "package arm64") arm64_make_sysroot; arm64_make_packages ;;
    "arm64 run")
      shift
      arm64_make_sysroot
      build_targets=vel-pow arm64_configure_and_build -DVELPOW_BENCH=OFF
      exec qemu-aarch64 -L "$arm64_sysroot" "$arm64_build/vel-pow" "$@"
      ;;
    *) arm64_test "$@" ;;
  esac
  exit
fi
if [ "$cmd" = fuzz ]; then
  install_missing "${fuzz_packages[@]}"
  fuzz "$@"
  exit
fi
case "$cmd" in
  test | package) install_missing "${package_packages[@]}" ;;
  cluster-test) install_missing "${cluster_packages[@]}" ;;
  *) install_missing ;;
esac
case "$cmd" in
  package) make_packages; exit 0 ;;
esac
# Only what the command runs: the program for hash and the cluster recipes,
# the benchmarks for bench (Release, as every build here).
case "$cmd" in
  hash | cluster-test) build_targets=vel-pow ;;
  bench) build_targets="vel-pow-bench velpow-lanes-bench" ;;
esac
# The normal build's tests find the packages that make_packages puts there.
configure_and_build "$build" -DVELPOW_PACKAGE_DIR="$package_dir"
case "$cmd" in
  hash) exec "$build/vel-pow" hash "$@" ;;
  test) make_packages; cd "$build"; exec ctest --output-on-failure -j "$(nproc)" "$@" ;;
  bench) bench "$@" ;;
  sanitize) sanitize ;;
  cluster-test)
    # Debian's interpreter: the one with the packages installed above.
    exec /usr/bin/python3 "$root/tests/cluster/cluster_test.py" "$build" "$root" ;;
  build) ;;
esac
