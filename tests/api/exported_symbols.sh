#!/bin/sh
# Only the C interface may leave the library: every defined dynamic symbol
# starts with velpow_, and the interface is all there.
set -eu
lib=$1
nm=${NM:-nm}
objdump=${OBJDUMP:-objdump}
symbols=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort)
stray=$(printf '%s\n' "$symbols" | grep -v '^velpow_' || true)
if [ -n "$stray" ]; then
  echo "exported beyond the interface:" >&2
  printf '%s\n' "$stray" >&2
  exit 1
fi
expected="velpow_below_target velpow_ctx_error velpow_ctx_free velpow_ctx_kernel velpow_ctx_new velpow_digest_bytes velpow_hash velpow_hash_many velpow_strerror velpow_version_string"
if [ "$(printf '%s\n' "$symbols" | tr '\n' ' ' | sed 's/ $//')" != "$expected" ]; then
  echo "exported: $(printf '%s\n' "$symbols" | tr '\n' ' ')" >&2
  echo "expected: $expected" >&2
  exit 1
fi
# What the library promises never to do, checked from what it imports: read
# the environment, start a thread, touch signals, the CPU affinity, the
# floating-point mode, or end the process by the ordinary exits.
forbidden='^(getenv|secure_getenv|pthread_create|signal|sigaction|sched_setaffinity|fesetround|fesetenv|exit|quick_exit|CRYPTO_set_mem_functions)$'
imports=$("$nm" -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | grep -E "$forbidden" || true)
if [ -n "$imports" ]; then
  echo "imports what the library must never call:" >&2
  printf '%s\n' "$imports" >&2
  exit 1
fi
soname=$("$objdump" -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvelpow.so.1" ] || { echo "soname: $soname" >&2; exit 1; }
echo "1 passed, 0 failed"
