# shellcheck shell=bash
# The menu entry of an installed Tovik, written the same way by the per-user installer and by
# scripts/install-desktop-entry.sh. Sourced; defines functions only.

# The characters the Desktop Entry specification reserves in the Exec key, and blanks.
desktop_reserved=" 	\"'\\><~|&;\$*?#()\`"

# Whether the path can be written in the Exec key as it stands: none of the reserved characters, no "%" and no
# control character. Only such a path is read alike by every reader of menu entries: the simplest (xdg-open's own,
# when it knows no desktop) splits the line at blanks and takes every word literally, quotes and "%%" included.
desktop_plain_path() {
  local path="$1" i
  case "$path" in *[[:cntrl:]%]*) return 1 ;; esac
  for ((i = 0; i < ${#desktop_reserved}; i++)); do
    case "$path" in *"${desktop_reserved:i:1}"*) return 1 ;; esac
  done
  return 0
}

# Prints the program's path as the Exec key of a desktop entry wants it: bare when it is plain (above), else inside
# double quotes with \ " ` and $ escaped; "%" doubled, and then every "\" doubled (the key's string escape). A path
# holding "%" is started through env: GLib checks that the Exec's program exists before it expands the field codes,
# so it would look for a file whose name holds "%%". A path holding a control character (a line break) cannot be
# written: status 1.
desktop_exec_program() {
  local path="$1" i percent=0
  case "$path" in *[[:cntrl:]]*) return 1 ;; esac
  case "$path" in *%*) percent=1 ;; esac
  for ((i = 0; i < ${#desktop_reserved}; i++)); do
    case "$path" in
      *"${desktop_reserved:i:1}"*)
        path="${path//\\/\\\\}"
        path="${path//\"/\\\"}"
        path="${path//\`/\\\`}"
        path="${path//\$/\\\$}"
        path="\"$path\""
        break
        ;;
    esac
  done
  path="${path//%/%%}"
  [ "$percent" -eq 0 ] || path="env $path"
  printf '%s' "${path//\\/\\\\}"
}

# write_desktop_entry TEMPLATE PROGRAM OUT: the template's lines with its "Exec=tovik %u" naming PROGRAM.
write_desktop_entry() {
  local template="$1" out="$3" exec line
  exec="$(desktop_exec_program "$2")" || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "Exec=tovik %u" ]; then
      printf 'Exec=%s %%u\n' "$exec"
    else
      printf '%s\n' "$line"
    fi
  done <"$template" >"$out"
}
