#!/usr/bin/env bash
# Runs one phase of a build or test run and says how long it took:
#   scripts/phase.sh NAME COMMAND [ARG ...]
# The line "phase NAME: 12.3 s (exit 0)" goes to standard error and, when QVX_PHASE_LOG names a
# file, is appended to it (.ci/run prints that file as its summary). The command's exit code is kept.
set -uo pipefail
name="$1"
shift
start=$(date +%s.%N)
"$@"
rc=$?
end=$(date +%s.%N)
line=$(awk -v n="$name" -v s="$start" -v e="$end" -v rc="$rc" 'BEGIN { printf "phase %-12s %8.1f s (exit %d)", n ":", e - s, rc }')
echo "$line" >&2
if [ -n "${QVX_PHASE_LOG:-}" ]; then echo "$line" >>"$QVX_PHASE_LOG"; fi
exit $rc
