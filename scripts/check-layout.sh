#!/usr/bin/env bash
# The source tree's layout rules: application/ and infrastructure/ hold only rooms, no
# source file passes 800 lines, and the README's layout table names every folder of
# src/ and frontend/src/. Run by ctest (source_layout).
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
fail=0
for layer in src/application src/infrastructure; do
  for f in "$layer"/*.cpp "$layer"/*.hpp; do
    [ -e "$f" ] && { echo "loose unit outside a room: $f"; fail=1; }
  done
done
while read -r lines file; do
  [ "$file" = total ] && continue
  [ "$lines" -gt 800 ] && { echo "over 800 lines: $file ($lines)"; fail=1; }
done < <(find src frontend/src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \
  -o -name '*.svelte' -o -name '*.ts' \) -exec wc -l {} +)
layout=$(sed -n '/^## Layout/,/^## /p' README.md)
for base in src frontend/src; do
  while read -r dir; do
    grep -qF "\`$dir/" <<<"$layout" || { echo "README layout does not name $base/$dir/"; fail=1; }
  done < <(cd "$base" && find . -mindepth 1 -type d | sed 's|^\./||' | sort)
done
[ "$fail" = 0 ] && echo "layout: ok"
exit "$fail"
