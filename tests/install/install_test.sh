#!/bin/sh
# Installs the build into a scratch prefix and uses it from there alone, as a
# developer would: the example built with pkg-config and with find_package,
# and the Python module, each hashing the fork-height header. A cross build
# gives the target's compiler, CMake options and Python in VELPOW_TARGET_CC,
# VELPOW_TARGET_CMAKE_ARGS and VELPOW_TARGET_PYTHON3.
set -eu
build=$1
source=$2
. "$(dirname "$0")/../support/facts.sh"
expected=$(known_digest fork_height_4_bytes)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libvelpow.so.1' -printf '%h\n')
export LD_LIBRARY_PATH=$libdir

# pkg-config: the .pc must say where the installed files are.
export PKG_CONFIG_PATH=$libdir/pkgconfig
check "velpow.pc names the installed libdir" same "$(pkg-config --variable=libdir velpow)" "$libdir"
# The library starts no thread: its own link lines name no threads library.
check "velpow.pc names no threads library" sh -c "! grep -E '^Libs' '$libdir/pkgconfig/velpow.pc' | grep pthread >&2"
${VELPOW_TARGET_CC:-cc} -std=c99 -Wall -Wextra -Werror "$source/examples/hash_header.c" \
  $(pkg-config --cflags --libs velpow) -o "$scratch/hash_header_pc"
check "pkg-config build" same "$("$scratch/hash_header_pc" 0000830e)" "$expected"

# find_package, with the version file's SameMajorVersion.
cmake -S "$source/examples" -B "$scratch/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  ${VELPOW_TARGET_CMAKE_ARGS:-} >/dev/null
cmake --build "$scratch/example" >/dev/null
check "find_package build" same "$("$scratch/example/hash_header" 0000830e)" "$expected"

# libvelpow.a, linked into a wholly static program by pkg-config --static and
# by the CMake package, where the toolchain can link a static program at all.
printf 'int main(void) { return 0; }\n' > "$scratch/empty.c"
if ${VELPOW_TARGET_CC:-cc} -static "$scratch/empty.c" -o "$scratch/empty" 2>/dev/null; then
  ${VELPOW_TARGET_CC:-cc} -std=c99 -Wall -Wextra -Werror "$source/examples/hash_header.c" -static \
    $(pkg-config --static --cflags --libs velpow) -o "$scratch/hash_header_static" 2>"$scratch/static.log" ||
    { cat "$scratch/static.log" >&2; exit 1; }
  check "static pkg-config build" same "$(env -u LD_LIBRARY_PATH "$scratch/hash_header_static" 0000830e)" "$expected"
  cmake -S "$source/examples" -B "$scratch/example-static" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DVELPOW_STATIC=ON \
    ${VELPOW_TARGET_CMAKE_ARGS:-} >/dev/null
  cmake --build "$scratch/example-static" >/dev/null 2>&1 || cmake --build "$scratch/example-static"
  check "static find_package build" same "$(env -u LD_LIBRARY_PATH "$scratch/example-static/hash_header" 0000830e)" "$expected"
  for program in "$scratch/hash_header_static" "$scratch/example-static/hash_header"; do
    check "$program needs no shared library" sh -c "! LC_ALL=C readelf -d '$program' | grep NEEDED >&2"
  done
else
  echo "no static program links here: libvelpow.a not tried" >&2
fi

# The Python module, from the folder its interpreter was given (which one
# depends on the prefix the build was configured for).
moduledir=$(find "$prefix" -path '*/velpow/__init__.py' -printf '%h\n' | xargs dirname)
check "python module" same "$(cd "$scratch" && PYTHONPATH=$moduledir \
  ${VELPOW_TARGET_PYTHON3:-python3} -c 'import velpow; print(velpow.hash(bytes.fromhex("0000830e")).hex())')" "$expected"

report
