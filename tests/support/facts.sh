# Sourced by the shell tests: the digest of a known vector, read from the
# facts file the build writes from the product's vector table (VELPOW_FACTS).
known_digest() {  # vector name
  awk -v name="$1" '$1 == "vector" && $2 == name { print $4; found = 1 } END { exit !found }' \
    "${VELPOW_FACTS:?names the facts file the build writes}"
}
