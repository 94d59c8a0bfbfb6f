#!/usr/bin/env bash
# uninstall.sh files PREFIX [FALLBACK_MANIFEST]
#   removes every file the install's manifest lists under PREFIX (PREFIX/lib/quorvalentix/
#   install_manifest.txt, else FALLBACK_MANIFEST), then the program's own empty folders.
#   A listed path outside PREFIX is never touched.
# uninstall.sh login-entry PREFIX
#   removes the user's start-at-log-in entry when it starts the copy under PREFIX
#   ($XDG_CONFIG_HOME/autostart/quorvalentix.desktop, default ~/.config).
# The data folder (~/.quorvalentix) and the web views' folders stay: Delete All Data
# in Settings removes those.
set -euo pipefail
what=${1:-}
prefix=${2:-}
[ -n "$prefix" ] || { echo "usage: uninstall.sh files|login-entry PREFIX [MANIFEST]" >&2; exit 2; }
prefix=$(realpath -m "$prefix")

case "$what" in
  files)
    manifest="$prefix/lib/quorvalentix/install_manifest.txt"
    [ -f "$manifest" ] || manifest=${3:-}
    if [ -z "$manifest" ] || [ ! -f "$manifest" ]; then
      echo "uninstall: nothing installed under $prefix (no install_manifest.txt)" >&2
      exit 1
    fi
    list=$(mktemp)
    trap 'rm -f "$list"' EXIT
    cp "$manifest" "$list"
    removed=0
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      full=$(realpath -m -s "$path")
      case "$full" in
        "$prefix"/*) ;;
        *) echo "uninstall: skipped $path (not under $prefix)" >&2; continue ;;
      esac
      if [ -e "$full" ] || [ -L "$full" ]; then
        if [ -d "$full" ] && [ ! -L "$full" ]; then continue; fi
        rm -f -- "$full" && removed=$((removed + 1))
      fi
    done <"$list"
    # The program's own folders; shared ones (bin, share/applications, the icon theme) stay.
    for dir in "$prefix/lib/quorvalentix"; do
      [ -d "$dir" ] && rmdir --ignore-fail-on-non-empty "$dir"
    done
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/icon-theme.cache" ]; then
      gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
    fi
    echo "uninstall: removed $removed files under $prefix"
    ;;
  login-entry)
    config=${XDG_CONFIG_HOME:-}
    case "$config" in /*) ;; *) config="$HOME/.config" ;; esac
    entry="$config/autostart/quorvalentix.desktop"
    [ -f "$entry" ] || exit 0
    exe="$prefix/bin/quorvalentix"
    # The entry names its executable in TryExec (string rule: \\ for \) and in Exec.
    if grep -qxF "TryExec=${exe//\\/\\\\}" "$entry" || grep -qF "Exec=\"$exe\"" "$entry"; then
      rm -f -- "$entry"
      echo "uninstall: removed the log-in entry $entry"
    fi
    ;;
  *)
    echo "usage: uninstall.sh files|login-entry PREFIX [MANIFEST]" >&2
    exit 2
    ;;
esac
