#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (cmake/Fuzz.cmake) for a number
# of seconds each, from its seed corpus. Fails when any target finds a crash,
# a timeout, a leak or a sanitizer report; the reproducer stays in
# <build>/fuzz/artifacts. Usage: tools/fuzz.sh <build-dir> [seconds] [targets...]
set -uo pipefail
build=${1:?build directory}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : $# ))
bin="$build/fuzz/bin"
art="$build/fuzz/artifacts"
mkdir -p "$art"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $bin"; exit 1; }

# One target: its log and, on failure, a mark the summary picks up.
run_one() {
  local t=$1 corpus="$build/fuzz/corpus/$1"
  mkdir -p "$corpus/work" "$corpus/seeds"
  rm -f "$build/fuzz/$t.failed"
  # The seeds are read, new inputs go to work/; one input may take 10 s at most.
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
       "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$art/$t-" "$corpus/work" "$corpus/seeds" \
       > "$build/fuzz/$t.log" 2>&1; then
    touch "$build/fuzz/$t.failed"
  fi
}

# Targets run side by side, one a core (FUZZ_JOBS to set another count).
jobs=${FUZZ_JOBS:-$(nproc)}
running=0
for t in "${targets[@]}"; do
  echo "== $t ($seconds s)"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ -e "$build/fuzz/$t.failed" ]; then
    failed+=("$t")
    echo "== $t"
    tail -n 40 "$build/fuzz/$t.log"
    echo "!! $t failed; reproducer: $(ls -t "$art/$t-"* 2>/dev/null | head -1)"
  else
    echo "== $t: $(grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/fuzz/$t.log" | tr '\n' ' ')"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
