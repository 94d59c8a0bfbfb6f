#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset) and runs each on its seed corpus:
#   scripts/run-fuzz.sh [--preset fuzz-ci] SECONDS [target ...]   each for SECONDS, a new random seed each time
#   scripts/run-fuzz.sh [--preset fuzz-ci] --runs N [target ...]   each for N inputs from the fixed seed
#                                                                  $FUZZ_SEED (default 1): the same inputs
#                                                                  on every machine, however fast
# (no target: every target of tests/fuzz). The fuzz-ci preset (CI's short runs) builds unoptimised into
# build/fuzz-ci; CI runs the fixed-seed form, so it passes or fails alike everywhere, and exploring for
# new findings is the timed form's job (`make fuzz`).
# New inputs go to build/<preset>/corpus/<target>/ (the seeds in tests/fuzz/corpus/ stay as they
# are); a crash, leak, time-out or sanitizer report is left in build/<preset>/findings/<target>/
# and fails the run. A finding becomes a regression input: copy it into the target's seed
# folder and fix the reader.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=fuzz
if [ "${1:-}" = "--preset" ]; then preset="$2"; shift 2; fi
seconds=""
runs=""
if [ "${1:-}" = "--runs" ]; then runs="$2"; shift 2; else seconds="${1:-5}"; shift || true; fi
seed="${FUZZ_SEED:-1}"
jobs="${JOBS:-$(nproc)}"

./scripts/phase.sh "fuzz build" bash -c 'cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$2"' _ "$preset" "$jobs"

build="build/$preset"
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt"); fi

# One target's run; its exit code goes to $build/logs/<target>.rc.
run_target() {
  local t="$1" exe="$build/tests/fuzz/fuzz_$1" seeds="tests/fuzz/corpus/$1" work="$build/corpus/$1"
  local findings="$build/findings/$1" log="$build/logs/$1.log" limit
  mkdir -p "$work" "$findings"
  if [ -n "$runs" ]; then
    # A fresh work folder, so the same seeds give the same inputs as on every other machine.
    rm -rf "$work" && mkdir -p "$work"
    limit=(-runs="$runs" -seed="$seed")
  else
    limit=(-max_total_time="$seconds")
  fi
  local rc=0
  "$exe" "${limit[@]}" -timeout=10 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}

mkdir -p "$build/logs"
failed=()
summary=()
runs_started=$(date +%s.%N)
# The targets run side by side, one per processor (each is one process).
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.rc"
  [ -d "tests/fuzz/corpus/$t" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  if [ -n "$runs" ]; then echo "run-fuzz: $t for $runs inputs from seed $seed"; else echo "run-fuzz: $t for ${seconds}s"; fi
  run_target "$t" &
done
wait
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  if [ ! -d "tests/fuzz/corpus/$t" ]; then
    echo "run-fuzz: $t has no seed folder tests/fuzz/corpus/$t" >&2
    failed+=("$t")
    continue
  fi
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo 255)
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-20s FINDING (exit %d), see %s' "$t" "$rc" "$log")")
    tail -40 "$log" >&2
  else
    summary+=("$(printf '%-20s %10s runs %8s exec/s' "$t" "${done_runs:-?}" "${rate:-?}")")
  fi
done

phase_line=$(awk -v s="$runs_started" -v e="$(date +%s.%N)" -v rc="${#failed[@]}" \
  'BEGIN { printf "phase %-12s %8.1f s (exit %d)", "fuzz runs:", e - s, (rc > 0) }')
echo "$phase_line" >&2
if [ -n "${QVX_PHASE_LOG:-}" ]; then echo "$phase_line" >>"$QVX_PHASE_LOG"; fi
if [ -n "$runs" ]; then echo "run-fuzz: $runs inputs per target from seed $seed"; else echo "run-fuzz: ${seconds}s per target"; fi
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: no finding in ${#targets[@]} targets"
