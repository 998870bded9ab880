#!/bin/sh
# The "tovik" command: starts the program installed beside this folder, under its own name.
exec "$(dirname "$(readlink -f "$0")")/../lib/vantor-tovik/Tovik" "$@"
