#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset) and runs each for SECONDS on its seed corpus.
#   scripts/run-fuzz.sh [--preset fuzz-ci] SECONDS [target ...]   (no target: every target of tests/fuzz)
# The fuzz-ci preset (CI's short runs) builds unoptimised into build/fuzz-ci.
# New inputs go to build/<preset>/corpus/<target>/ (the seeds in tests/fuzz/corpus/ stay as they
# are); a crash, leak, time-out or sanitizer report is left in build/<preset>/findings/<target>/
# and fails the run. A finding becomes a regression input: copy it into the target's seed
# folder and fix the reader.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=fuzz
if [ "${1:-}" = "--preset" ]; then preset="$2"; shift 2; fi
seconds="${1:-5}"
shift || true
jobs="${JOBS:-$(nproc)}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

build="build/$preset"
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt"); fi

failed=()
summary=()
for t in "${targets[@]}"; do
  exe="$build/tests/fuzz/fuzz_$t"
  seeds="tests/fuzz/corpus/$t"
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  [ -d "$seeds" ] || { echo "run-fuzz: $t has no seed folder $seeds" >&2; failed+=("$t"); continue; }
  echo "run-fuzz: $t for ${seconds}s"
  set +e
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    summary+=("$(printf '%-20s FINDING (exit %d), see %s' "$t" "$rc" "$log")")
    tail -40 "$log" >&2
  else
    summary+=("$(printf '%-20s %10s runs %8s exec/s' "$t" "${runs:-?}" "${rate:-?}")")
  fi
done

echo "run-fuzz: ${seconds}s per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: no finding in ${#targets[@]} targets"
