#!/usr/bin/env bash
# Registers the built application for the current user as the handler of "tovik:" links: installs the desktop
# entry with the path of the built executable and makes it the default for x-scheme-handler/tovik.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="${1:-$here/build/Tovik}"
[ -x "$exe" ] || { echo "no executable at $exe (build it first: bash scripts/run.sh)" >&2; exit 1; }
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
exe_escaped=$(printf '%s' "$exe" | sed 's/[\\&|]/\\&/g')
sed "s|^Exec=tovik %u$|Exec=\"$exe_escaped\" %u|" "$here/packaging/tovik.desktop" > "$apps/tovik.desktop.tmp"
mv "$apps/tovik.desktop.tmp" "$apps/tovik.desktop"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tovik.desktop x-scheme-handler/tovik
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "registered $exe for tovik: links"
