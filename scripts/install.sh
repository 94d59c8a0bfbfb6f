#!/usr/bin/env bash
# install.sh BUILD_DIR PREFIX: installs the build under PREFIX (cmake --install) and keeps
# the list of what it put there in PREFIX/lib/quorvalentix/install_manifest.txt (beside the
# program's modules; PREFIX/share/quorvalentix is the web views' data folder when PREFIX is
# ~/.local), which `make uninstall` (scripts/uninstall.sh) reads.
set -euo pipefail
build=$1
prefix=$2
cmake --install "$build" --prefix "$prefix"
keep="$prefix/lib/quorvalentix"
mkdir -p "$keep"
{ cat "$build/install_manifest.txt"; echo; echo "$keep/install_manifest.txt"; } | grep -v "^$" | sort -u >"$keep/install_manifest.txt.new"
mv "$keep/install_manifest.txt.new" "$keep/install_manifest.txt"
echo "install: $(wc -l <"$keep/install_manifest.txt") files under $prefix (list: $keep/install_manifest.txt)"
