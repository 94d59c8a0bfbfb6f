#!/bin/sh
# Runs every benchmark program it is given, one after another, whatever the ones before
# did: a benchmark that fails is reported and the next one still runs. At the end it
# names the benchmarks that failed and exits non-zero if any did.
#   run_all.sh PROGRAM...
if [ "$#" -eq 0 ]; then
    echo "run_all.sh: no benchmark given" >&2
    exit 2
fi

failed=""
failures=0
for program in "$@"; do
    name=$(basename "$program")
    echo "==== $name"
    "$program"
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "==== $name FAILED (exit status $status)"
        failed="$failed $name"
        failures=$((failures + 1))
    fi
    echo
done

total=$#
if [ "$failures" -ne 0 ]; then
    echo "benchmarks: $((total - failures)) of $total ran to their end; failed:$failed"
    exit 1
fi
echo "benchmarks: all $total ran to their end"
