#!/usr/bin/env bash
# Fails when the program $1 loads at start (its libraries and theirs, as ldd lists them) a
# library whose name begins with one of the later arguments. The decoders' libraries are
# the modules' own, opened on first use.
set -uo pipefail
program=$1; shift
listed=$(ldd "$program") || { echo "ldd failed on $program"; exit 2; }
# A list that cannot be the program's (ldd of something else) must not pass as clean.
grep -q 'libwebkit2gtk' <<<"$listed" || { echo "no WebKit in the libraries of $program:"; echo "$listed"; exit 2; }
fail=0
for prefix in "$@"; do
  if found=$(awk '{print $1}' <<<"$listed" | grep "^$prefix"); then
    echo "$program loads $found at start"
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "$(wc -l <<<"$listed") libraries at start, none of: $*"
exit "$fail"
