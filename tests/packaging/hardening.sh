#!/bin/sh
# Reads the hardening back from an ELF file's own headers, as hardening-check
# does, with binutils alone:
#   hardening.sh <file> program|library [where-needed|required|none]
# - a program is position independent: ELF type DYN (with an interpreter);
# - a GNU_RELRO segment, and immediate binding (BIND_NOW, or NOW in FLAGS or
#   FLAGS_1), so the relocated data is read-only for the whole run;
# - the stack protector's __stack_chk_fail is referenced;
# - fortify: the compiler turns a call into its checked __*_chk variant only
#   where it knows the destination's size but cannot prove the call in
#   bounds; a call it proves safe stays unchecked. So a file may have no
#   __*_chk at all while built with fortify: "where-needed" (the default)
#   then notes it, as lintian's hardening-no-fortify-functions does, and
#   "required" fails. tests/packaging/fortify_probe.cpp, which has calls that
#   must be checked, is built with the project's flags and is "required",
#   so a build without fortify fails there.
set -eu
file=$1
kind=$2
fortify=${3:-where-needed}
failed=0
fail() {
  echo "FAILED: $file: $1" >&2
  failed=$((failed + 1))
}

type=$(readelf -hW "$file" | awk -F: '$1 ~ /^ *Type$/ {print $2}' | awk '{print $1}')
[ "$type" = "DYN" ] || fail "ELF type is $type, not DYN (position independent)"
if [ "$kind" = program ]; then
  readelf -lW "$file" | grep -q 'INTERP' || fail "a program without an interpreter"
fi

readelf -lW "$file" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment (-z relro)"
dynamic=$(readelf -dW "$file")
if ! printf '%s\n' "$dynamic" | grep -q '(BIND_NOW)' &&
   ! printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS(_1)?\) +Flags:.* NOW'; then
  fail "no immediate binding (-z now)"
fi

imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
printf '%s\n' "$imports" | grep -qx '__stack_chk_fail' || fail "no __stack_chk_fail (-fstack-protector-strong)"

if [ "$fortify" != none ]; then
  checked=$(printf '%s\n' "$imports" | grep -E '^__.*_chk$' || true)
  fortifiable="memcpy memmove mempcpy memset stpcpy stpncpy strcat strcpy strncat strncpy sprintf snprintf
    vsprintf vsnprintf printf fprintf vprintf vfprintf dprintf vdprintf asprintf vasprintf fgets fgets_unlocked
    fread fread_unlocked read pread pread64 readlink readlinkat getcwd realpath confstr getgroups ttyname_r
    getlogin_r gethostname getdomainname recv recvfrom poll ppoll wcscpy wcsncpy wmemcpy wmemmove wmemset
    mbstowcs wcstombs wcrtomb mbsrtowcs wcsrtombs explicit_bzero syslog vsyslog longjmp"
  unchecked=""
  for f in $fortifiable; do
    printf '%s\n' "$imports" | grep -qx "$f" && unchecked="$unchecked $f"
  done
  if [ -z "$checked" ] && [ "$fortify" = required ]; then
    fail "no fortified __*_chk call (-D_FORTIFY_SOURCE=2)"
  elif [ -z "$checked" ] && [ -n "$unchecked" ]; then
    echo "note: $file calls$unchecked, nothing fortify could check (each call's bounds proven, or its destination's size unknown, when compiled)"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "0 passed, $failed failed"
  exit 1
fi
echo "1 passed, 0 failed"
