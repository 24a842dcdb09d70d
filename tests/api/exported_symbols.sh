#!/bin/sh
# Only the C interface may leave the library: every defined dynamic symbol
# starts with velpow_ and carries the version node of the release that
# brought it, and they are exactly what the Debian symbols file lists, each
# with the first version that has it.
#
#   exported_symbols.sh <library> <symbols-file>
set -eu
lib=$1
symbols_file=$2
. "$(dirname "$0")/../support/facts.sh"
# The binutils of the library's processor (a cross build names its own).
nm=${NM:-nm}
objdump=${OBJDUMP:-objdump}
# "name@VERSION" for each defined function or object; the version nodes
# themselves are absolute symbols of their own name.
defined=$("$objdump" -T "$lib" | awk '$2 == "g" && $4 != "*UND*" && $NF != $(NF-1) {print $NF "@" $(NF-1)}' | sort)
nodes=$("$objdump" -T "$lib" | awk '$4 == "*ABS*" && $NF == $(NF-1) {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
check "nothing exported beyond the interface, or without a version node" same \
  "$(printf '%s\n' "$defined" | grep -v '^velpow_[a-z0-9_]*@VELPOW_1\.[0-9]*$' || true)" ""
listed=$(awk '/^ / {print $1}' "$symbols_file" | grep -v '^VELPOW_' | sort | tr '\n' ' ' | sed 's/ $//')
check "$symbols_file lists something" [ -n "$listed" ]
check "the library exports what $symbols_file lists" same "$(printf '%s\n' "$defined" | tr '\n' ' ' | sed 's/ $//')" "$listed"
check "the version nodes are the listed ones" same "$nodes" \
  "$(awk '/^ VELPOW_/ {sub(/@.*/, "", $1); print $1}' "$symbols_file" | sort | tr '\n' ' ' | sed 's/ $//')"

# Each node's symbols have its own release as the minimum version
# (VELPOW_1.2 -> 1.2.0). 1.0.0 exported its calls without a version, so the
# VELPOW_1.0 names exist from 1.1.0 on: a program that binds them runs on
# 1.0.0, but its loader warns on every start that the library has "no
# version information available".
check "each symbol's minimum version is its node's release" same "$(awk '/^ / {
    split($1, s, "@"); v = s[2]; sub(/^VELPOW_/, "", v); if (v == "1.0") v = "1.1"; if ($2 != v ".0") print}' "$symbols_file")" ""

# What the library promises never to do, checked from what it imports: read
# the environment, start a thread, touch signals, the CPU affinity, the
# floating-point mode, end the process (by an exit or an abort), or write to
# its streams.
forbidden='^(getenv|secure_getenv|pthread_create|signal|sigaction|sched_setaffinity|fesetround|fesetenv|exit|_exit|_Exit|quick_exit|abort|write|fflush|stdout|stderr|CRYPTO_set_mem_functions)$'
check "imports nothing the library must never call" same \
  "$("$nm" -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | grep -E "$forbidden" || true)" ""
check "soname libvelpow.so.1" same "$("$objdump" -p "$lib" | awk '$1 == "SONAME" {print $2}')" libvelpow.so.1
report
