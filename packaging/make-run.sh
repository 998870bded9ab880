#!/usr/bin/env bash
# Makes the per-user self-extracting installer from the package's installed tree:
#   make-run.sh <installed tree (holds usr/)> <version> <output .run file>
# The archive holds app/ (the program's folder, usr/lib/vantor-tovik), icons/ (the hicolor sizes), tovik.desktop
# with desktop-entry.sh, and install.sh, which the archive runs with the arguments it is given, with the user's own
# umask (the installed files' modes, and the program the installer starts, follow it).
set -euo pipefail
tree="$1" version="$2" out="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
command -v makeself >/dev/null || { echo "makeself is missing: run scripts/install-deps.sh" >&2; exit 1; }

stage="$(mktemp -d "$(dirname "$out")/run-stage.XXXXXX")"
trap 'rm -rf -- "$stage"' EXIT
cp -R --preserve=mode,timestamps "$tree/usr/lib/vantor-tovik" "$stage/app"
cp -R "$tree/usr/share/icons/hicolor" "$stage/icons"
cp "$here/tovik.desktop" "$here/desktop-entry.sh" "$stage/"
sed "s|@TOVIK_VERSION@|$version|" "$here/install.sh" >"$stage/install.sh"
chmod 755 "$stage" "$stage/install.sh"

makeself --quiet --nox11 --keep-umask --sha256 --tar-quietly "$stage" "$out.tmp" "Tovik $version" ./install.sh
mv -f "$out.tmp" "$out"
