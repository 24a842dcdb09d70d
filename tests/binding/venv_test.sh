#!/bin/sh
# The binding as a Python package: `pip install ./python` into a fresh virtual
# environment, offline, for Debian's python3 and for the python3 first on PATH
# when that is another interpreter. Offline, the build uses the venv's own
# setuptools (--no-build-isolation) and Debian's wheel package (from
# python3-wheel-whl), as the README says. The installed module is then imported from outside the tree
# and finds the library by VELPOW_LIBRARY and by its soname.
#   venv_test.sh <source-dir> <built libvelpow.so.1> <version>
set -eu
source=$1
library=$2
version=$3
. "$(dirname "$0")/../support/facts.sh"
expected=$(known_digest fork_height_4_bytes)
wheels=/usr/share/python-wheels
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset PYTHONPATH VELPOW_LIBRARY LD_LIBRARY_PATH

interpreters=""
for python in /usr/bin/python3 "$(command -v python3 || true)"; do
  [ -x "$python" ] || continue
  real=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
  case " $interpreters " in *" $real "*) continue ;; esac
  interpreters="$interpreters $real"
done

# Every check of one interpreter; a step that fails ends in a failed check.
try() {  # n python
  n=$1
  python=$2
  env=$scratch/env$n
  # A copy, so that the build's leftovers (build/, *.egg-info) stay out of the tree.
  cp -r "$source/python" "$scratch/python$n"
  "$python" -m venv "$env"
  if ! { "$env/bin/pip" install -q --no-index --find-links "$wheels" wheel &&
         "$env/bin/pip" install -q --no-index --no-build-isolation "$scratch/python$n"; } >"$scratch/pip$n.log" 2>&1; then
    cat "$scratch/pip$n.log"
    check "$python: pip install ./python in a fresh venv" false
    return
  fi
  run() {  # environment assignments... -- python code
    (cd "$scratch" && env "$@")
  }
  # What pip show reads: the installed distribution's metadata.
  check "$python: pip knows velpow $version" same \
    "$(run "$env/bin/python" -c 'import importlib.metadata; print(importlib.metadata.version("velpow"))')" "$version"
  check "$python: the venv's module, the library by VELPOW_LIBRARY" same \
    "$(run VELPOW_LIBRARY="$library" "$env/bin/python" -c '
import sys, velpow
assert velpow.__file__.startswith(sys.prefix), velpow.__file__
print(velpow.hash(bytes.fromhex("0000830e")).hex())')" "$expected"
  check "$python: the library by its soname" same \
    "$(run LD_LIBRARY_PATH="$(dirname "$library")" "$env/bin/python" -c '
import velpow
print(velpow.__version__, velpow.hash(bytes.fromhex("0000830e")).hex())')" "$version $expected"
  # A type checker reads the installed package's own annotations (py.typed).
  if command -v mypy >/dev/null; then
    check "$python: mypy --strict takes the installed package's types" sh -c \
      "cd '$scratch' && mypy --strict --no-incremental --python-executable '$env/bin/python' \
         '$source/tests/binding/typed_client.py' >'$scratch/mypy$n' 2>&1 || { cat '$scratch/mypy$n'; false; }"
  fi
  # (Unless the machine itself has the library installed.)
  ldconfig -p 2>/dev/null | grep -q 'libvelpow\.so\.1 ' ||
  check "$python: no library, a message that says what to do" sh -c \
    "cd '$scratch' && ! '$env/bin/python' -c 'import velpow' 2>'$scratch/err$n' &&
     grep -q 'ImportError: velpow needs libvelpow.so.1.*VELPOW_LIBRARY' '$scratch/err$n'"
}

# The interpreters side by side: each one's venv and build are its own, and
# so are its output and its counts, added up when all are done.
n=0
for python in $interpreters; do
  n=$((n + 1))
  { try "$n" "$python" || check "$python: the checks ran to their end (status $?)" false
    echo "$passed $failed" >"$scratch/counts$n"; } >"$scratch/checks$n" 2>&1 &
done
wait
check "at least one interpreter" [ -n "$interpreters" ]
for i in $(seq "$n"); do
  cat "$scratch/checks$i"
  read -r p f <"$scratch/counts$i"
  passed=$((passed + p))
  failed=$((failed + f))
done
report
