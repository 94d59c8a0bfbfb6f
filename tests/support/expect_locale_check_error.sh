#!/bin/sh
# Runs the locale check on one file taken as German and passes when the check refuses it
# with the expected error line.   expect_locale_check_error.sh <tool> <en.json> <file> <error>
tool=$1 english=$2 file=$3 expected=$4
out=$("$tool" --check "$english" - "de=$file" 2>&1)
code=$?
printf '%s\n' "$out"
[ "$code" = 1 ] || { echo "expected exit status 1, got $code"; exit 1; }
printf '%s\n' "$out" | grep -qF -- "$expected" || { echo "expected the error: $expected"; exit 1; }
