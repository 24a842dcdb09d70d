#!/bin/sh
# Only the C interface may leave the library: every defined dynamic symbol
# starts with velpow_, and the interface is all there.
set -eu
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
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
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvelpow.so.1" ] || { echo "soname: $soname" >&2; exit 1; }
echo "1 passed, 0 failed"
