#!/usr/bin/env bash
# Registers the built application for the current user as the handler of "tovik:" links: installs the desktop
# entry with the path of the built executable (written as the per-user installer writes it) and makes it the default
# for x-scheme-handler/tovik.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../packaging/desktop-entry.sh
. "$here/packaging/desktop-entry.sh"
exe="${1:-$here/build/Tovik}"
[ -x "$exe" ] || { echo "no executable at $exe (build it first: bash scripts/run.sh)" >&2; exit 1; }
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
write_desktop_entry "$here/packaging/tovik.desktop" "$exe" "$apps/tovik.desktop.tmp" ||
  { rm -f "$apps/tovik.desktop.tmp"; echo "the path $exe has a line break in it, which a menu entry cannot hold" >&2; exit 1; }
mv "$apps/tovik.desktop.tmp" "$apps/tovik.desktop"
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tovik.desktop x-scheme-handler/tovik
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "registered $exe for tovik: links"
