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
. "$(dirname "$0")/../support/facts.sh"
export LC_ALL=C  # readelf's words, which a locale translates, are read below
matches() { printf '%s\n' "$1" | grep -Eq "$2"; }  # text, extended pattern

type=$(readelf -hW "$file" | awk -F: '$1 ~ /^ *Type$/ {print $2}' | awk '{print $1}')
check "$file: position independent (ELF type DYN)" same "$type" DYN
if [ "$kind" = program ]; then
  check "$file: a program with an interpreter" matches "$(readelf -lW "$file")" INTERP
fi

check "$file: a GNU_RELRO segment (-z relro)" matches "$(readelf -lW "$file")" GNU_RELRO
dynamic=$(readelf -dW "$file")
check "$file: immediate binding (-z now)" matches "$dynamic" '\(BIND_NOW\)|\(FLAGS(_1)?\) +Flags:.* NOW'

imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
check "$file: __stack_chk_fail (-fstack-protector-strong)" matches "$imports" '^__stack_chk_fail$'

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
  if [ "$fortify" = required ]; then
    check "$file: a fortified __*_chk call (-D_FORTIFY_SOURCE=2)" [ -n "$checked" ]
  elif [ -z "$checked" ] && [ -n "$unchecked" ]; then
    echo "note: $file calls$unchecked, nothing fortify could check (each call's bounds proven, or its destination's size unknown, when compiled)"
  fi
fi
report
