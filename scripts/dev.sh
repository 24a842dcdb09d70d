#!/usr/bin/env bash
# One entry point from a fresh clone: installs the Debian packages the build and
# tests need (when missing), configures and builds, then runs what was asked.
#
#   scripts/dev.sh hash <header-hex>   build, then print that header's digest
#   scripts/dev.sh test                build, then run the whole test suite
#   scripts/dev.sh bench [filter]      build, then run the benchmarks
#   scripts/dev.sh sanitize            the whole suite under ASan + UBSan, then the
#                                      threaded tests under TSan (each its own build)
#   scripts/dev.sh build               build only
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELPOW_BUILD_DIR:-$root/build}

packages=(
  g++ gcc binutils cmake ninja-build pkg-config
  libssl-dev libargon2-dev libgtest-dev libbenchmark-dev
  # the library's binding, the reference controller and their tests
  python3
  # independent Argon2id and a processor without BMI2 for the tests
  argon2 qemu-user
)

install_missing() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

configure_and_build() {  # [build folder] [extra cmake options...]
  local dir=${1:-$build}
  [ $# -gt 0 ] && shift
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELPOW_WERROR="$werror" "$@" >&2
  cmake --build "$dir" >&2
}

# The threads of this program: the grind with its control thread, and the
# library's contexts on several threads.
tsan_tests='^(Grind|Control|Api[.]ContextsRunConcurrently)'

sanitize() {
  local asan=${VELPOW_ASAN_BUILD_DIR:-$root/build-asan} tsan=${VELPOW_TSAN_BUILD_DIR:-$root/build-tsan}
  local started=$SECONDS
  configure_and_build "$asan" -DVELPOW_SANITIZE=ON
  (cd "$asan" && ctest --output-on-failure -j "$(nproc)")
  echo "sanitize: ASan + UBSan stage took $((SECONDS - started)) s" >&2
  started=$SECONDS
  configure_and_build "$tsan" -DVELPOW_TSAN=ON
  (cd "$tsan" && ctest --output-on-failure -j "$(nproc)" -R "$tsan_tests")
  echo "sanitize: TSan stage took $((SECONDS - started)) s" >&2
}

cmd=${1:-build}
[ $# -gt 0 ] && shift
install_missing
configure_and_build
case "$cmd" in
  hash) exec "$build/vel-pow" hash "$@" ;;
  test) cd "$build" && exec ctest --output-on-failure -j "$(nproc)" "$@" ;;
  bench) exec "$build/bench/vel-pow-bench" "$@" ;;
  sanitize) sanitize ;;
  build) ;;
  *) echo "usage: scripts/dev.sh hash <header-hex> | test | bench [args] | sanitize | build" >&2; exit 2 ;;
esac
