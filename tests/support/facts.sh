# Sourced by the shell tests: the known facts they read from the product, and
# the checks they count.

# The digest of a known vector, read from the facts file the build writes
# from the product's vector table (VELPOW_FACTS).
known_digest() {  # vector name
  awk -v name="$1" '$1 == "vector" && $2 == name { print $4; found = 1 } END { exit !found }' \
    "${VELPOW_FACTS:?names the facts file the build writes}"
}

# Each check counts as passed or failed; a failure names the check, after
# what its condition printed. report ends a test with the counts ctest shows
# and its status: failed when a check failed, or when none ran.
passed=0
failed=0
check() {  # what, condition-command...
  what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}
same() { [ "$1" = "$2" ] || { echo "  got '$1', expected '$2'" >&2; return 1; }; }  # actual expected
report() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
}
