#!/usr/bin/env bash
# The per-user installer inside Tovik-<version>-x86_64.run, run by the archive from the folder it unpacked itself
# into (which holds app/, icons/, tovik.desktop and this script). It installs into the user's own data folder
# ($XDG_DATA_HOME/vantor-tovik, else ~/.local/share/vantor-tovik) and needs no root.
#
# Arguments (the application's update hand-over passes all three):
#   /UPDATE  an update over an existing installation; the links the user chose are left as they are
#   /P       passive: no questions, progress on standard output
#   /R       start the program again when done
# Without arguments it asks before it changes anything.
#
# Layout: every version lives in a folder of its own, app-<version>.<random>, and "current" is a link to the one in
# use. A new version is copied in full next to the old one, then "current" is switched to it by a rename (atomic),
# and only then is the old folder removed: an installer stopped at any point leaves one whole version behind
# "current". Folders that no link names (left by a stopped run) go at the next run.
set -euo pipefail

version="@TOVIK_VERSION@"
payload="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

update=0 passive=0 restart=0
for arg in "$@"; do
  case "$arg" in
    /UPDATE) update=1 ;;
    /P) passive=1 ;;
    /R) restart=1 ;;
    *)
      echo "Tovik installer: unknown argument \"$arg\" (it takes /UPDATE, /P and /R); nothing was changed" >&2
      exit 2
      ;;
  esac
done

say() { printf 'Tovik installer: %s\n' "$*"; }
fail() {
  printf 'Tovik installer: %s\n' "$*" >&2
  exit 1
}

# The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
if [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  data="$XDG_DATA_HOME"
elif [ -n "${HOME:-}" ]; then
  data="$HOME/.local/share"
else
  fail "neither XDG_DATA_HOME nor HOME is set: no folder to install into; nothing was changed"
fi
root="$data/vantor-tovik"

previous=""
if [ -L "$root/current" ]; then previous="$(readlink "$root/current")"; fi

if [ "$passive" -eq 0 ]; then
  if [ -n "$previous" ]; then
    question="Replace the Tovik installed in $root with Tovik $version?"
  else
    question="Install Tovik $version into $root?"
  fi
  printf '%s [y/N] ' "$question"
  answer=""
  read -r answer || true
  case "$answer" in
    y | Y | yes | Yes) ;;
    *)
      say "nothing was changed"
      exit 1
      ;;
  esac
fi

[ "$update" -eq 0 ] || [ -n "$previous" ] || say "no earlier installation in $root; installing afresh"

mkdir -p "$root"
# One installer at a time per installation.
exec 9>"$root/.install-lock"
flock -n 9 || fail "another Tovik installer is working in $root; nothing was changed"

# Version folders that "current" does not name are what a stopped run left behind.
for old in "$root"/app-*; do
  [ -e "$old" ] || continue
  [ "$(basename "$old")" = "$previous" ] && continue
  rm -rf -- "$old"
done

say "copying Tovik $version into $root"
new="$(mktemp -d "$root/app-$version.XXXXXX")"
chmod 755 "$new"
if ! cp -R --preserve=mode,timestamps "$payload/app/." "$new/" || [ ! -x "$new/Tovik" ]; then
  rm -rf -- "$new"
  fail "could not copy the program into $root; the installed version was kept"
fi

# The switch: a new link beside "current", renamed over it.
say "switching to Tovik $version"
ln -sfn "$(basename "$new")" "$root/current.new"
mv -fT "$root/current.new" "$root/current" || fail "could not switch $root/current; the installed version was kept"

if [ -n "$previous" ] && [ "$previous" != "$(basename "$new")" ]; then
  say "removing the previous version ($previous)"
  rm -rf -- "${root:?}/$previous"
fi

# The menu entry and the icons for this user, each written beside its place and renamed into it.
apps="$data/applications"
mkdir -p "$apps"
exe="$root/current/Tovik"
# The Exec value quoted as desktop entries want it: inside double quotes, \ " ` and $ are escaped.
exec_quoted="\"$(printf '%s' "$exe" | sed 's/[\\"`$]/\\&/g')\""
# The same value as a sed replacement text: \ & and the delimiter escaped.
exec_sed="$(printf '%s' "$exec_quoted" | sed 's/[\\&|]/\\&/g')"
sed "s|^Exec=tovik %u$|Exec=$exec_sed %u|" "$payload/tovik.desktop" >"$apps/tovik.desktop.tmp"
mv -f "$apps/tovik.desktop.tmp" "$apps/tovik.desktop"
for icon in "$payload"/icons/*/apps/tovik.png; do
  size="$(basename "$(dirname "$(dirname "$icon")")")"
  dest="$data/icons/hicolor/$size/apps"
  mkdir -p "$dest"
  cp "$icon" "$dest/tovik.png.tmp"
  mv -f "$dest/tovik.png.tmp" "$dest/tovik.png"
done
touch "$data/icons/hicolor" 2>/dev/null || true
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || say "could not refresh the menu's cache (continuing)"
fi
# "tovik:" links open Tovik; an update leaves the user's own choice alone.
if [ "$update" -eq 0 ] && command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tovik.desktop x-scheme-handler/tovik >/dev/null 2>&1 ||
    say "could not make Tovik the handler of tovik: links (continuing)"
fi

say "Tovik $version is installed in $root"

if [ "$restart" -eq 1 ]; then
  say "starting Tovik"
  # Detached from this installer, and from the folder the archive unpacked into (removed once we return); started
  # in the home folder, as the desktop starts programs.
  cd "${HOME:-/}"
  if command -v setsid >/dev/null 2>&1; then
    setsid -f "$exe" </dev/null
  else
    nohup "$exe" </dev/null >/dev/null 2>&1 &
  fi
fi
