#!/usr/bin/env bash
# Checks the skips of the last ctest run of a build directory. CI installs
# every tool the tests use and runs as root, so a skip there is a check that
# silently did nothing. Fails when
#  - a test was skipped that the allow-list does not name;
#  - a skip's reason does not name a missing tool, fixture, root or loop
#    device, or names a status of the product (a product that answers an
#    error must fail its test, never skip it), allowed or not;
#  - an allowed test ran (its entry is stale and would hide the next skip).
#    Only allowed tests the log holds count: ctest may have run a subset;
#  - a test failed in a batch that ctest counted as skipped (the sanitizer
#    tree runs short tests in batches, and a skip anywhere in a batch's
#    output makes ctest call the whole batch skipped, whatever its exit).
# Usage: tools/check-skips.sh <build-dir> [allow-list, default .ci/allowed-skips]
set -euo pipefail
build=${1:?build directory}
allow=${2:-$(dirname "$0")/../.ci/allowed-skips}
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log in $build"; exit 1; }
[ -f "$allow" ] || { echo "no allow-list $allow"; exit 1; }

# Reasons that name what this machine lacks, and reasons that name a status
# of the product (extended regular expressions, matched without case).
environment='not installed|missing|not available|root|loop|/dev/fuse|fuse|fixture|sample'
product='ERR_[A-Z0-9_]+|api::|status|(^|[^a-z])yet([^a-z]|$)|not supported|unsupported|refus|returned|0x[0-9a-f]+'

# name<TAB>outcome<TAB>reason of every test in the log; outcome is
# "skipped", "ran" (passed or failed), "failed-skipped" or "other" (not run, say).
results=$(awk '
  function flush() {
    if (name != "") print name "\t" (outcome == "skipped" && failed ? "failed-skipped" : outcome) "\t" reason
    name = ""
  }
  /^[0-9]+\/[0-9]+ Test: / { flush(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); outcome = "other"; reason = ""; failed = 0 }
  name != "" && /^\[  FAILED  \] / { failed = 1 }
  name != "" && /: Skipped$/ && reason == "" { if ((getline line) > 0) reason = line }
  name != "" && /Skip regular expression found in output/ { outcome = "skipped" }
  name != "" && /^Test (Passed|Failed)/ { outcome = "ran" }
  END { flush() }
' "$log")

allowed=$(grep -v '^[[:space:]]*\(#\|$\)' "$allow" | cut -f1 || true)
bad=0
while IFS=$'\t' read -r name outcome reason; do
  [ -n "$name" ] || continue
  listed=0
  grep -qxF -- "$name" <<<"$allowed" && listed=1
  case $outcome in
    failed-skipped)
      echo "FAILED (ctest counted it skipped): $name"
      bad=1
      ;;
    skipped)
      if grep -qiE -- "$product" <<<"$reason"; then
        echo "SKIPPED on a product status: $name  ($reason)"
        bad=1
      elif ! grep -qiE -- "$environment" <<<"$reason"; then
        echo "SKIPPED for no missing tool, fixture, root or loop device: $name  ($reason)"
        bad=1
      elif [ $listed -eq 1 ]; then
        echo "skipped (allowed): $name  ($reason)"
      else
        echo "SKIPPED, not allowed: $name  ($reason)"
        bad=1
      fi
      ;;
    ran)
      if [ $listed -eq 1 ]; then
        echo "STALE entry: $name ran, remove it from $allow"
        bad=1
      fi
      ;;
  esac
done <<<"$results"
[ $bad -eq 0 ] || {
  echo "skips are checks that did not run: install what a test needs, list a test that cannot run in CI with a reason in $allow, make a product error fail its test"
  exit 1
}
