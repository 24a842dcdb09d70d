#!/bin/sh
# A program built against this library, run with libvelpow 1.0.0 (a
# stand-in without symbol versions, as 1.0.0 was): the check the header
# recommends tells it so before any call; without it, the program's first
# call ends it under lazy binding, and immediate binding refuses it before
# it starts. With this library the check passes.
# usage: version_check_test.sh PROBE DIRECTORY-OF-THE-1.0.0-LIBRARY
set -u
probe=$1 old=$2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

out=$(LD_LIBRARY_PATH=$old "$probe" check 2>/dev/null)
status=$?
[ "$status" = 1 ] && case $out in started*"or later is needed") true ;; *) false ;; esac ||
  fail "the check on 1.0.0: status $status, output: $out"

out=$(LD_LIBRARY_PATH=$old "$probe" call 2>&1)
status=$?
case $status:$out in
  0:*) fail "a call on 1.0.0 returned: $out" ;;
  *:*started*) ;;
  *) fail "lazy binding: the program should start and end at its first call; status $status, output: $out" ;;
esac

out=$(LD_BIND_NOW=1 LD_LIBRARY_PATH=$old "$probe" call 2>&1)
status=$?
case $status:$out in
  0:* | *started*) fail "immediate binding: the program started; status $status, output: $out" ;;
esac

out=$("$probe" check 2>&1)
status=$?
[ "$status" = 0 ] || fail "the check on this library: status $status, output: $out"

[ "$failures" -eq 0 ]
