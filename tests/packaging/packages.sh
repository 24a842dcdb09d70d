#!/bin/sh
# The four Debian packages, unpacked into a scratch root and used from there
# alone: the program hashes a header, the C example builds against the -dev
# files through pkg-config (and find_package), the Python module hashes a
# header through the library's soname. Also: each package holds what it
# should, with its documents, and the binaries keep their hardening.
#   packages.sh <package-dir> <source-dir> <version> [multiarch]
# A cross build gives the target's compiler, CMake options and Python as
# install_test.sh takes them, and its ldd in VELPOW_TARGET_LDD.
set -eu
packages=$1
source=$2
version=$3
multiarch=${4:-x86_64-linux-gnu}
. "$(dirname "$0")/../support/facts.sh"
expected=$(known_digest fork_height_4_bytes)

if ! ls "$packages"/*.deb >/dev/null 2>&1; then
  echo "no packages in $packages: scripts/dev.sh test or package makes them" >&2
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

deb() { ls "$packages/$1"_"$version"_*.deb; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort | tr '\n' ' '; }

# Each package's documents: copyright and changelog, and where users look for
# them, the guide and the examples.
documents() {
  case $1 in
    vel-pow) echo "changelog.gz copyright examples/Containerfile examples/kubernetes-job.yaml" \
      "examples/parallel-ssh.sh examples/slurm-array.sbatch examples/velpow-alerts.yml integration.md.gz" ;;
    libvelpow-dev) echo "changelog.gz copyright examples/CMakeLists.txt examples/hash_header.c" ;;
    *) echo "changelog.gz copyright" ;;
  esac
}
for p in libvelpow1 libvelpow-dev vel-pow python3-velpow; do
  check "$p: one package of version $version" same "$(deb "$p" | wc -l)" 1
  check "$p: its documents" same \
    "$(contents "$p" | tr ' ' '\n' | sed -n "s|^usr/share/doc/$p/||p" | tr '\n' ' ')" \
    "$(documents "$p") "
  dpkg-deb -x "$(deb "$p")" "$root"
done

# The split.
check "libvelpow1 holds the library alone" same \
  "$(contents libvelpow1 | sed 's|usr/share/doc/[^ ]* ||g')" \
  "usr/lib/$multiarch/libvelpow.so.1 usr/lib/$multiarch/libvelpow.so.$version "
check "libvelpow1 has a symbols file and an ldconfig trigger, no maintainer scripts" same \
  "$(dpkg-deb --ctrl-tarfile "$(deb libvelpow1)" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')" \
  "control md5sums shlibs symbols triggers "
# Only what building against it needs: the header and velpow.pc name no
# other library's development files (pkg-config below finds no other .pc).
check "libvelpow-dev depends on libvelpow1 (= $version) alone" same \
  "$(field libvelpow-dev Depends)" "libvelpow1 (= $version)"
check "python3-velpow is architecture all" same "$(field python3-velpow Architecture)" all
check "python3-velpow depends on libvelpow1 and python3" sh -c \
  "dpkg-deb -f '$(deb python3-velpow)' Depends | grep 'libvelpow1' | grep -q 'python3'"
check "vel-pow depends on the libraries it links" sh -c \
  "dpkg-deb -f '$(deb vel-pow)' Depends | grep 'libc6' | grep 'libssl3' | grep -q 'libargon2-1'"
has() { case " $1 " in *" $2 "*) return 0 ;; esac; echo "  '$2' not among: $1" >&2; return 1; }
for program in vel-pow vel-pow-tune vel-pow-controller; do
  check "vel-pow carries $program" has "$(contents vel-pow)" "usr/bin/$program"
done
check "vel-pow depends on python3, which runs vel-pow-controller" sh -c \
  "dpkg-deb -f '$(deb vel-pow)' Depends | grep -q 'python3' &&
   head -n 1 '$root/usr/bin/vel-pow-controller' | grep -qx '#!/usr/bin/python3'"
for program in $(contents vel-pow | tr ' ' '\n' | sed -n 's|^usr/bin/||p'); do
  check "vel-pow carries the manual page of $program" has "$(contents vel-pow)" "usr/share/man/man1/$program.1.gz"
done
check "libvelpow-dev carries velpow(3)" has "$(contents libvelpow-dev)" usr/share/man/man3/velpow.3.gz
for f in usr/include/velpow.h "usr/lib/$multiarch/libvelpow.so" "usr/lib/$multiarch/libvelpow.a" "usr/lib/$multiarch/pkgconfig/velpow.pc" \
         "usr/lib/$multiarch/cmake/velpow/velpowConfig.cmake"; do
  check "libvelpow-dev holds $f" has "$(contents libvelpow-dev)" "$f"
done
for f in __init__.py scheduler.py py.typed; do
  check "python3-velpow holds velpow/$f" has "$(contents python3-velpow)" "usr/lib/python3/dist-packages/velpow/$f"
done

# The binaries as shipped: stripped, and still hardened.
lib=$root/usr/lib/$multiarch/libvelpow.so.$version
check "stripped" sh -c "! file -L '$root/usr/bin/vel-pow' '$lib' | grep -q 'not stripped'"
quiet() { "$@" >/dev/null; }
# Every manual page's SEE ALSO names pages and documents that the packages hold.
for page in "$root"/usr/share/man/man*/*.gz; do
  see_also=$(zcat "$page" | sed -n '/^\.SH SEE ALSO/,/^\.SH /p' | sed 's/\\-/-/g')
  for ref in $(printf '%s\n' "$see_also" | sed -n 's/^\.BR \([a-z-]*\) (\([0-9]\)).*/\1.\2/p'); do
    check "$(basename "$page") names $ref, which is installed" test -e "$root/usr/share/man/man${ref##*.}/$ref.gz"
  done
  for doc in $(printf '%s\n' "$see_also" | grep -o '/usr/share/doc/[^ ]*[^ .,;]'); do
    check "$(basename "$page") names $doc, which is installed" test -e "$root$doc"
  done
done
check "the guide unpacks" sh -c "zcat '$root/usr/share/doc/vel-pow/integration.md.gz' | head -n 1 | grep -qx '# Integrating vel-pow'"

for program in "$root"/usr/bin/*; do
  if file -b "$program" | grep -q '^ELF' && readelf -dW "$program" | grep -q 'NEEDED.*\[libvelpow\.so\.1\]'; then
    check "vel-pow depends on libvelpow1, which $(basename "$program") links" sh -c \
      "dpkg-deb -f '$(deb vel-pow)' Depends | grep -q 'libvelpow1 (>= $version)'"
  fi
  file -b "$program" | grep -q '^ELF' || continue
  check "shipped $(basename "$program") hardened" quiet sh "$source/tests/packaging/hardening.sh" "$program" program
done
check "shipped library hardened" quiet sh "$source/tests/packaging/hardening.sh" "$lib" library

# The same bytes from every build (scripts/dev.sh reproducible builds them
# twice, varied, and compares): every time in them is the source date, the
# changelog's latest entry, never the clock of the build, and no file names
# the folder they were built in.
source_date=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
stamp=$(date -u -d "@$source_date" '+%Y-%m-%d %H:%M:%S')
member_stamp=$(LC_ALL=C TZ=UTC0 date -d "@$source_date" '+%b %e %H:%M %Y')  # as ar tv prints it
other_times() { tar -tv --full-time --utc | grep -v " $stamp " || true; }
mkdir "$scratch/control"
for p in libvelpow1 libvelpow-dev vel-pow python3-velpow; do
  check "$p: every file's time is the source date, $stamp" same "$(dpkg-deb --fsys-tarfile "$(deb "$p")" | other_times)" ""
  check "$p: every control file's time is the source date" same "$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | other_times)" ""
  check "$p: every archive member's time is the source date" same \
    "$(TZ=UTC0 ar tv "$(deb "$p")" | grep -vF " $member_stamp " || true)" ""
  dpkg-deb -e "$(deb "$p")" "$scratch/control/$p"
done
for path in "$source" "$(cd "$packages/.." && pwd)"; do
  check "no file of the packages names $path" same "$(grep -rlaF "$path" "$root" "$scratch/control" || true)" ""
done

# From the scratch root alone.
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
check "vel-pow hash" same "$("$root/usr/bin/vel-pow" hash 0000830e)" "$expected"
check "vel-pow-controller --version" same "$("$root/usr/bin/vel-pow-controller" --version)" \
  "vel-pow-controller (vel-pow) $version"
check "vel-pow-controller searches with the unpacked vel-pow" same \
  "$(PATH=$root/usr/bin:$PATH vel-pow-controller --header "0000830e$(printf '%0288d' 0)" \
     --target "a$(printf '%063d' 0)" --start 1 --end 2 --workers 1 --continuous </dev/null 2>/dev/null)" \
  "SOLVED 1 $(known_digest header_148_nonce_1)
EXHAUSTED"

# The extracted .pc files alone, as on a machine with libvelpow-dev and
# nothing else: no libcrypto.pc or libargon2.pc to lean on.
export PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$root
check "pkg-config finds the extracted library" same \
  "$(pkg-config --libs velpow | sed 's/ *$//')" "-L$root/usr/lib/$multiarch -lvelpow"
${VELPOW_TARGET_CC:-cc} -std=c99 -Wall -Wextra -Werror "$source/examples/hash_header.c" \
  $(pkg-config --cflags --libs velpow) -o "$scratch/hash_header"
check "C example built with pkg-config" same "$("$scratch/hash_header" 0000830e)" "$expected"
check "the example runs the extracted library" sh -c \
  "${VELPOW_TARGET_LDD:-ldd} '$scratch/hash_header' | grep -q '$root/usr/lib/$multiarch/libvelpow.so.1'"

cmake -S "$source/examples" -B "$scratch/example" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  ${VELPOW_TARGET_CMAKE_ARGS:-} >/dev/null
cmake --build "$scratch/example" >/dev/null
check "C example built with find_package" same "$("$scratch/example/hash_header" 0000830e)" "$expected"

check "python module" same "$(cd "$scratch" && PYTHONPATH=$root/usr/lib/python3/dist-packages ${VELPOW_TARGET_PYTHON3:-python3} -c '
import velpow
assert velpow.__file__.startswith("'"$root"'"), velpow.__file__
print(velpow.hash(bytes.fromhex("0000830e")).hex())')" "$expected"

report
