#!/usr/bin/env bash
# The per-user installer inside Tovik-<version>-x86_64.run, run by the archive from the folder it unpacked itself
# into (which holds app/, icons/, tovik.desktop, desktop-entry.sh and this script). It installs into the user's own
# data folder ($XDG_DATA_HOME/vantor-tovik, else ~/.local/share/vantor-tovik) and needs no root.
#
# Arguments (the application's update passes the first three):
#   /UPDATE  an update over an existing installation; the links the user chose are left as they are
#   /P       passive: no questions, progress on standard output
#   /R       start the program again when done; when the update fails, start the version still installed, which
#            then shows why (TOVIK_UPDATE_FAILURE)
#   /CHECK   only check that the installation can be made (a writable data folder with room for this version, no
#            other installer at work in it); changes nothing. The application runs it before it quits for the update.
# Without arguments it asks before it changes anything.
#
# Layout: every version lives in a folder of its own, app-<version>.<random>, and "current" is a link to the one in
# use. A new version is copied in full next to the old one, the menu entry, icons and link handler are written
# (they name the program through "current"), then "current" is switched to it by a rename (atomic), and only then is
# the old folder removed: an installer stopped or failing at any point leaves one whole version behind "current".
# A version folder a program still runs from is kept until a later run finds it unused. Folders that no link names
# (left by a stopped run) go at the next run.
set -euo pipefail
# What this installer writes is for whoever reads it; a reader that went away (a pipe closed early, a terminal that
# closed) does not stop the installation.
trap '' PIPE

version="@TOVIK_VERSION@"
payload="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=desktop-entry.sh
. "$payload/desktop-entry.sh"

update=0 passive=0 restart=0 check=0
for arg in "$@"; do
  case "$arg" in
    /UPDATE) update=1 ;;
    /P) passive=1 ;;
    /R) restart=1 ;;
    /CHECK) check=1 ;;
    *)
      echo "Tovik installer: unknown argument \"$arg\" (it takes /UPDATE, /P, /R and /CHECK); nothing was changed" >&2
      exit 2
      ;;
  esac
done

say() { printf 'Tovik installer: %s\n' "$*" 2>/dev/null || true; }

root="" previous="" new="" created=() locked=0

# The version a version folder's name holds: app-<version>.<random>.
version_of() {
  local name="${1#app-}"
  printf '%s' "${name%.*}"
}

# Starts the installed program, detached from this installer: without the installer's lock, the archive's variables
# and the folder the archive unpacked into (removed once we return); started in the home folder, as the desktop
# starts programs. Extra arguments are NAME=VALUE variables for it.
start_installed() {
  local exe="$root/current/Tovik"
  [ -x "$exe" ] || return 0
  say "starting Tovik"
  cd "${HOME:-/}"
  if command -v setsid >/dev/null 2>&1; then
    env -u ARCHIVE_DIR -u USER_PWD "$@" setsid -f "$exe" </dev/null 9>&-
  else
    env -u ARCHIVE_DIR -u USER_PWD "$@" nohup "$exe" </dev/null >/dev/null 2>&1 9>&- &
  fi
}

# Ends the run with a sentence. What this run made is taken away again, so that the installed version is left as it
# was; after an update the application handed over to (/R), that version is started again and told why.
fail() {
  local reason="$1" kept
  trap - EXIT
  [ -z "$new" ] || rm -rf -- "$new"
  # The link beside "current" is this run's only while it holds the lock: another installer may be switching.
  [ "$locked" -eq 1 ] && [ -L "$root/current.new" ] && rm -f -- "$root/current.new"
  for file in "${created[@]}"; do rm -f -- "$file"; done
  if [ -n "$previous" ]; then kept="; Tovik $(version_of "$previous") is still installed"; else kept="; nothing was installed"; fi
  [ "$check" -eq 1 ] && kept=""
  printf 'Tovik installer: %s%s\n' "$reason" "$kept" >&2 2>/dev/null || true
  if [ "$restart" -eq 1 ] && [ -n "$previous" ]; then
    start_installed "TOVIK_UPDATE_FAILURE=The update to $version could not be installed: $reason. Tovik $(version_of "$previous") is still installed."
  fi
  exit 1
}

# A command's failure in a few words: the last line it wrote, after its last ": " (the system's reason).
reason_of() {
  local text="${1%$'\n'}"
  text="${text##*$'\n'}"
  printf '%s' "${text##*: }"
}

# run_step SENTENCE COMMAND...: runs the command; when it fails, ends the run with the sentence and the reason.
run_step() {
  local sentence="$1" out
  shift
  if ! out="$("$@" 2>&1 >/dev/null)"; then
    fail "$sentence${out:+ ($(reason_of "$out"))}"
  fi
}

# An unexpected failure of any other command still ends in a sentence.
trap 'fail "the installation stopped unexpectedly (exit status $?)"' EXIT

# The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
if [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  data="$XDG_DATA_HOME"
elif [ -n "${HOME:-}" ]; then
  data="$HOME/.local/share"
else
  fail "neither XDG_DATA_HOME nor HOME is set: there is no folder to install into"
fi
root="$data/vantor-tovik"
apps="$data/applications"
exe="$root/current/Tovik"

if [ -L "$root/current" ]; then previous="$(readlink "$root/current")"; fi

# The checks: everything this run needs is there before anything changes.
check_target() {
  local folder="$root" probe need free
  while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do folder="$(dirname "$folder")"; done
  [ -d "$folder" ] || fail "$folder is not a folder, so Tovik cannot be installed below it"
  # Another installer at work holds the lock for its whole run: this one would be refused once it began.
  if [ -f "$root/.install-lock" ] && ! flock -n "$root/.install-lock" true 2>/dev/null; then
    fail "another Tovik installer is working in $root"
  fi
  desktop_exec_program "$exe" >/dev/null || fail "the data folder $data has a line break in its name, which a menu entry cannot hold"
  if ! probe="$(mktemp "$folder/.tovik-check.XXXXXX" 2>&1)"; then
    fail "the folder $folder cannot be written to ($(reason_of "$probe"))"
  fi
  rm -f -- "$probe"
  # The new version goes beside the old one, with its menu entry and icons.
  need=$(($(du -sk "$payload/app" "$payload/icons" | awk '{s += $1} END {print s}') + 1024))
  free=$(df -Pk "$folder" | awk 'NR == 2 {print $4}')
  if [ -n "$free" ] && [ "$free" -lt "$need" ]; then
    fail "there is not enough space in $folder: Tovik $version needs $(((need + 1023) / 1024)) MB and $((free / 1024)) MB are free"
  fi
}
check_target
if [ "$check" -eq 1 ]; then
  trap - EXIT
  say "Tovik $version can be installed in $root"
  exit 0
fi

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
      trap - EXIT
      say "nothing was changed"
      exit 1
      ;;
  esac
fi

[ "$update" -eq 0 ] || [ -n "$previous" ] || say "no earlier installation in $root; installing afresh"

run_step "could not make the folder $root" mkdir -p "$root"
# One installer at a time per installation.
exec 9>"$root/.install-lock"
flock -n 9 || fail "another Tovik installer is working in $root"
locked=1

# Whether a program runs from inside the folder (a Tovik, or an agent core's interpreter it started). One find reads
# every process's program link: a readlink started per process took seconds per hundred processes on a busy machine.
in_use() {
  local folder pattern
  folder="$(readlink -f -- "$1")" || return 1
  # The folder's path as find's pattern, its own characters taken literally.
  pattern="$(printf '%s' "$folder" | sed 's/[][*?\\]/\\&/g')"
  [ -n "$(find /proc/[0-9]*/exe -maxdepth 0 -lname "$pattern/*" -print -quit 2>/dev/null)" ]
}

# Version folders that "current" does not name are what a stopped run left behind, or versions still running then.
for old in "$root"/app-*; do
  [ -e "$old" ] || continue
  [ "$(basename "$old")" = "$previous" ] && continue
  in_use "$old" && continue
  rm -rf -- "$old" || true
done

say "copying Tovik $version into $root"
if ! made="$(mktemp -d "$root/app-$version.XXXXXX" 2>&1)"; then
  fail "could not make a folder for Tovik $version in $root ($(reason_of "$made"))"
fi
new="$made"
run_step "could not make $new readable" chmod 755 "$new"
run_step "could not copy the program into $root" cp -R --preserve=mode,timestamps "$payload/app/." "$new/"
[ -x "$new/Tovik" ] || fail "could not copy the program into $root (the copy has no program)"

# The menu entry, the icons and the link handler, before the switch: they name the program through "current", so
# that they fit the old version until the switch and the new one after it. Each file is written beside its place and
# renamed into it; a file made here for the first time goes again when the run fails.
place() {
  local sentence="$1" from="$2" to="$3"
  [ -e "$to" ] || created+=("$to")
  run_step "$sentence" mv -f -- "$from" "$to"
}
run_step "could not make the menu folder $apps" mkdir -p "$apps"
# The program as the menu entry names it: through "current" when that path can be written as it stands
# (desktop_plain_path), else through a link in Tovik's state folder when that one can, so that every reader of the
# entry starts it (xdg-open's own reader takes the Exec line word by word, quotes and "%%" literally); else quoted,
# as GLib and the desktops read it. The link leads through "current" too, so it outlives every update.
menu_exe="$exe"
if ! desktop_plain_path "$exe"; then
  if [ -n "${XDG_STATE_HOME:-}" ] && [ "${XDG_STATE_HOME#/}" != "$XDG_STATE_HOME" ]; then
    link="$XDG_STATE_HOME/vantor-tovik/Tovik"
  elif [ -n "${HOME:-}" ]; then
    link="$HOME/.local/state/vantor-tovik/Tovik"
  else
    link=""
  fi
  # Only a link of ours is replaced; a failure leaves the quoted form, which most readers take.
  if [ -n "$link" ] && desktop_plain_path "$link" && { [ -L "$link" ] || [ ! -e "$link" ]; } &&
    mkdir -p "$(dirname "$link")" 2>/dev/null && ln -sfn "$exe" "$link.tmp" 2>/dev/null &&
    mv -fT "$link.tmp" "$link" 2>/dev/null; then
    menu_exe="$link"
  else
    rm -f "${link:+$link.tmp}" 2>/dev/null || true
  fi
fi
run_step "could not write the menu entry in $apps" write_desktop_entry "$payload/tovik.desktop" "$menu_exe" "$apps/tovik.desktop.tmp"
place "could not write the menu entry in $apps" "$apps/tovik.desktop.tmp" "$apps/tovik.desktop"
for icon in "$payload"/icons/*/apps/tovik.png; do
  size="$(basename "$(dirname "$(dirname "$icon")")")"
  dest="$data/icons/hicolor/$size/apps"
  run_step "could not make the icon folder $dest" mkdir -p "$dest"
  run_step "could not write the $size icon in $dest" cp "$icon" "$dest/tovik.png.tmp"
  place "could not write the $size icon in $dest" "$dest/tovik.png.tmp" "$dest/tovik.png"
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

# The switch: a new link beside "current", renamed over it.
say "switching to Tovik $version"
run_step "could not switch $root/current to the new version" ln -sfn "$(basename "$new")" "$root/current.new"
run_step "could not switch $root/current to the new version" mv -fT "$root/current.new" "$root/current"
trap - EXIT
installed="$new"
new=""

if [ -n "$previous" ] && [ "$previous" != "$(basename "$installed")" ]; then
  # The program that handed over to this update may still be ending.
  if [ "$update" -eq 1 ]; then
    for _ in $(seq 20); do in_use "$root/$previous" || break; sleep 0.5; done
  fi
  if in_use "$root/$previous"; then
    say "keeping the previous version ($previous) while a program runs from it; the next installation removes it"
  else
    say "removing the previous version ($previous)"
    rm -rf -- "${root:?}/$previous" || say "could not remove all of $root/$previous (continuing)"
  fi
fi

say "Tovik $version is installed in $root"

if [ "$restart" -eq 1 ]; then
  start_installed
fi
