#!/usr/bin/env bash
# The summary of `make bench`: one table of every row the benchmarks gave
# (bench/bench_util.h appends them to ROWS), each program's wall time, and
# the machine's load. A row below its target, or without a reference, is
# marked; a program that failed makes the run fail.
# Usage: tools/bench-table.sh ROWS TIMES "FAILED PROGRAMS"
set -euo pipefail
rows=$1 times=$2 failed=${3:-}

echo
echo "== make bench: $(nproc) cores, load now $(cut -d' ' -f1-3 /proc/loadavg)"
awk -F'\t' '
  BEGIN {
    printf "%-46s %-20s %-46s %7s %7s %5s\n", "benchmark", "ours", "reference", "ratio", "target", "load"
    marked = 0
  }
  {
    mark = ""
    if ($5 < 0) { ratio = "-"; mark = "  << NO REFERENCE"; marked++ }
    else { ratio = sprintf("%.2f", $5); if ($5 + 0 < $6 + 0) { mark = "  << BELOW TARGET"; marked++ } }
    printf "%-46s %-20s %-46s %7s %7s %5.1f%s\n", substr($2, 1, 46), $3, substr($4, 1, 46), ratio,
           sprintf(">= %.2f", $6), $7, mark
  }
  END { printf "%d rows, %d marked (ratio = reference time / our time)\n", NR, marked }
' "$rows"
awk -F'\t' '{ total += $2; printf "  %-28s %6d s\n", $1, $2 } END { printf "  %-28s %6d s\n", "all programs", total }' "$times"
if [ -n "$failed" ]; then
  echo "failed:$failed"
  exit 1
fi
