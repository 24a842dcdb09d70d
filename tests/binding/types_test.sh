#!/bin/sh
# The binding's annotations under mypy --strict (Debian's mypy), with a typed
# client that uses every kind of call: a wrong annotation fails here.
#   types_test.sh <source-dir> <cache-dir>
set -eu
command -v mypy >/dev/null || { echo "mypy is missing (scripts/dev.sh install installs it): skipped"; exit 77; }
MYPYPATH=$1/python exec mypy --strict --cache-dir="$2" "$1/python/velpow" "$1/tests/binding/typed_client.py"
