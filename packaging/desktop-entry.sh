# shellcheck shell=bash
# The menu entry of an installed Tovik, written the same way by the per-user installer and by
# scripts/install-desktop-entry.sh. Sourced; defines functions only.

# Prints the program's path as the Exec key of a desktop entry wants it: bare when it holds none of the characters
# the Desktop Entry specification reserves (so that every reader, the simplest included, takes it as it stands),
# else inside double quotes with \ " ` and $ escaped; "%" doubled, and then every "\" doubled (the key's string
# escape). A path holding a control character (a line break) cannot be written: status 1.
desktop_exec_program() {
  local path="$1" reserved=" 	\"'\\><~|&;\$*?#()\`" i
  case "$path" in *[[:cntrl:]]*) return 1 ;; esac
  for ((i = 0; i < ${#reserved}; i++)); do
    case "$path" in
      *"${reserved:i:1}"*)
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
