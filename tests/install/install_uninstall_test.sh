#!/usr/bin/env bash
# `make install` then `make uninstall` for one prefix, through the scripts the Makefile
# runs: every installed file goes, and the log-in entry that starts the installed copy;
# a log-in entry of another copy, a file the manifest names outside the prefix and
# what the user keeps under the prefix stay.
# Arguments: the source folder, the build folder.
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/home/.local"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$prefix/bin"
echo "mine" >"$prefix/bin/users-own-tool"

"$src/scripts/install.sh" "$build" "$prefix" >/dev/null
manifest="$prefix/lib/quorvalentix/install_manifest.txt"
for f in bin/quorvalentix lib/quorvalentix/libqvx_audio_decode.so share/applications/quorvalentix.desktop \
         share/icons/hicolor/scalable/apps/quorvalentix.svg; do
  [ -f "$prefix/$f" ] || { echo "FAIL: make install did not put $f"; exit 1; }
done
grep -qxF "$manifest" "$manifest" || { echo "FAIL: the manifest does not list itself"; exit 1; }

# The entry the installed program writes for start at log-in.
mkdir -p "$XDG_CONFIG_HOME/autostart"
entry="$XDG_CONFIG_HOME/autostart/quorvalentix.desktop"
printf '[Desktop Entry]\nType=Application\nName=Quorvalentix\nExec="%s" --minimized\nTryExec=%s\nTerminal=false\n' \
  "$prefix/bin/quorvalentix" "$prefix/bin/quorvalentix" >"$entry"
# A damaged or edited manifest never reaches outside the prefix.
echo "outside" >"$work/outside.txt"
echo "$work/outside.txt" >>"$manifest"

# The build folder goes first (make clean): the kept manifest is enough.
"$src/scripts/uninstall.sh" files "$prefix" "$work/no-such-build/install_manifest.txt" >/dev/null
"$src/scripts/uninstall.sh" login-entry "$prefix" >/dev/null

left=$(find "$prefix" -type f ! -path "$prefix/bin/users-own-tool")
[ -z "$left" ] || { echo "FAIL: files left after make uninstall:"; echo "$left"; exit 1; }
[ ! -e "$entry" ] || { echo "FAIL: the log-in entry is still there"; exit 1; }
[ ! -e "$prefix/lib/quorvalentix" ] || { echo "FAIL: lib/quorvalentix is still there"; exit 1; }
[ "$(cat "$prefix/bin/users-own-tool")" = "mine" ] || { echo "FAIL: a file of the user's went"; exit 1; }
[ "$(cat "$work/outside.txt")" = "outside" ] || { echo "FAIL: a file outside the prefix went"; exit 1; }

# A log-in entry that starts another copy (the build tree's) is not this install's.
printf '[Desktop Entry]\nExec="%s" --minimized\nTryExec=%s\n' "$build/src/quorvalentix" "$build/src/quorvalentix" >"$entry"
"$src/scripts/uninstall.sh" login-entry "$prefix" >/dev/null
[ -e "$entry" ] || { echo "FAIL: the entry of another copy went"; exit 1; }

# Nothing installed: said, and a failure.
if "$src/scripts/uninstall.sh" files "$prefix" >/dev/null 2>&1; then echo "FAIL: a second uninstall succeeded"; exit 1; fi
echo "install_uninstall: ok"
