#!/usr/bin/env bash
# Fails when the last ctest run of a build directory skipped a test that the
# allow-list does not name. CI installs every tool the tests use, so a skip
# there means a test that silently checks nothing.
# Usage: tools/check-skips.sh <build-dir> [allow-list, default .ci/allowed-skips]
set -euo pipefail
build=${1:?build directory}
allow=${2:-$(dirname "$0")/../.ci/allowed-skips}
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log in $build"; exit 1; }

# name<TAB>reason of every skipped test.
skipped=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = "" }
  /: Skipped$/ { if ((getline line) > 0) reason = line }
  /Skip regular expression found in output/ { print name "\t" reason }
' "$log")
[ -z "$skipped" ] && exit 0

allowed=$(grep -v '^[[:space:]]*\(#\|$\)' "$allow" 2>/dev/null | cut -f1 || true)
bad=0
while IFS=$'\t' read -r name reason; do
  if grep -qxF -- "$name" <<<"$allowed"; then
    echo "skipped (allowed): $name"
  else
    echo "SKIPPED, not allowed: $name  ($reason)"
    bad=1
  fi
done <<<"$skipped"
[ $bad -eq 0 ] || { echo "a test was skipped: install what it needs, or list it with a reason in $allow"; exit 1; }
