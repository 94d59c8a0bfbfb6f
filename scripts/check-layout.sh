#!/usr/bin/env bash
# The source tree's layout rules: application/ and infrastructure/ hold only rooms,
# commands/ holds only its rooms and the command machinery named below, no source file
# passes 800 lines, and the README's layout table is the map of the tree: it names every
# folder of src/ and frontend/src/, names no pattern, every entry it names exists, its src
# column names folders (and the one file at the top of src/), and those folders hold every
# file of src/ but the build lists. Run by ctest (source_layout).
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
fail=0
for layer in src/application src/infrastructure; do
  for f in "$layer"/*.cpp "$layer"/*.hpp; do
    [ -e "$f" ] && { echo "loose unit outside a room: $f"; fail=1; }
  done
done
# The shared machinery of every command group: the table, the handler's context and
# reply forms (command), and the notice of a store that could not be saved (save_error).
commands_machinery="command.cpp command.hpp save_error.cpp save_error.hpp"
for f in src/commands/*; do
  [ -f "$f" ] || continue
  case " $commands_machinery " in
    *" ${f#src/commands/} "*) ;;
    *) echo "loose unit at the top of commands/ (not its machinery): $f"; fail=1 ;;
  esac
done
while read -r lines file; do
  [ "$file" = total ] && continue
  [ "$lines" -gt 800 ] && { echo "over 800 lines: $file ($lines)"; fail=1; }
done < <(find src frontend/src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \
  -o -name '*.svelte' -o -name '*.ts' \) -exec wc -l {} +)

# The layout table's entries, one line per entry: "<column> <entry>", the columns being
# src, tests and frontend (relative to src/, tests/ and frontend/src/).
layout=$(sed -n '/^## Layout/,/^## /p' README.md)
entries=$(awk -F'|' '/^\| / && !/^\| subsystem / {
    split("src tests frontend", column, " ")
    for (i = 3; i <= 5; i++) {
      cell = $i
      while (match(cell, /`[^`]*`/)) {
        print column[i - 2], substr(cell, RSTART + 1, RLENGTH - 2)
        cell = substr(cell, RSTART + RLENGTH)
      }
    }
  }' <<<"$layout")
[ -n "$entries" ] || { echo "README has no layout table"; exit 1; }
if grep -q '^|.*`[^`]*\*[^`]*`' <<<"$layout"; then
  grep '^|' <<<"$layout" | grep -o '`[^`]*\*[^`]*`' | sed 's/^/README layout names a pattern, not a folder: /'
  fail=1
fi
declare -A base=([src]=src [tests]=tests [frontend]=frontend/src)
declare -A held=()
while read -r column entry; do
  path="${base[$column]}/$entry"
  [ -e "$path" ] || { echo "README layout names $path, which does not exist"; fail=1; continue; }
  if [ "$column" = src ]; then
    case "$entry" in
      */) held["${entry%/}"]=1 ;;
      */*) echo "README layout's src column names a file inside a folder, not the folder: $entry"; fail=1 ;;
      *) held["$entry"]=1 ;;
    esac
  fi
done <<<"$entries"
for column in src frontend; do
  while read -r dir; do
    grep -q "^$column ${dir//./\\.}/" <<<"$entries" || { echo "README layout does not name ${base[$column]}/$dir/"; fail=1; }
  done < <(cd "${base[$column]}" && find . -mindepth 1 -type d | sed 's|^\./||' | sort)
done
while read -r file; do
  dir=$(dirname "$file")
  [ -n "${held[$file]:-}" ] || [ -n "${held[$dir]:-}" ] ||
    { echo "no row of the README layout holds src/$file"; fail=1; }
done < <(cd src && find . -type f ! -name CMakeLists.txt | sed 's|^\./||' | sort)
[ "$fail" = 0 ] && echo "layout: ok"
exit "$fail"
