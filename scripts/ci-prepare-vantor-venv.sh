#!/usr/bin/env bash
# Prepares the sales agent's private Python environment: "<folder>/.venv", made with `python3 -m venv`, with the
# folder's requirements.txt installed into it by pip when the folder has one. An environment that exists already
# is reused, so the script may be run again after the requirements changed.
#
#   scripts/ci-prepare-vantor-venv.sh [SALES_AGENT_FOLDER]
#
# Without a folder: $VANTOR_TOVIK_SALES_AGENT_DIR when set, else "sales-agent" in the repository or beside it.
# $PYTHON names the interpreter that makes the environment (default: python3).
set -euo pipefail

usage() {
  sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

die() {
  echo "ci-prepare-vantor-venv: $*" >&2
  exit 1
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  -*) die "unknown option $1 (see --help)" ;;
esac
[ "$#" -le 1 ] || die "one folder at most (see --help)"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$#" -eq 1 ]; then
  dir="$1"
elif [ -n "${VANTOR_TOVIK_SALES_AGENT_DIR:-}" ]; then
  dir="$VANTOR_TOVIK_SALES_AGENT_DIR"
elif [ -d "$root/sales-agent" ]; then
  dir="$root/sales-agent"
elif [ -d "$root/../sales-agent" ]; then
  dir="$root/../sales-agent"
else
  die "no sales-agent folder at $root/sales-agent or $root/../sales-agent; name it: $0 FOLDER"
fi
[ -d "$dir" ] || die "sales-agent folder not found: $dir"
dir="$(cd "$dir" && pwd)"

python="${PYTHON:-python3}"
command -v "$python" >/dev/null 2>&1 || die "$python not found; install Python 3 (Debian: apt-get install python3 python3-venv)"

venv="$dir/.venv"
if [ -x "$venv/bin/python" ]; then
  echo "reusing $venv"
else
  echo "creating $venv"
  "$python" -m venv "$venv" || die "$python -m venv $venv failed (Debian: apt-get install python3-venv)"
fi

requirements="$dir/requirements.txt"
if [ -f "$requirements" ]; then
  echo "installing $requirements"
  "$venv/bin/python" -m pip --version >/dev/null 2>&1 || die "the environment at $venv has no pip; remove it and run again"
  "$venv/bin/python" -m pip install --disable-pip-version-check -r "$requirements" ||
    die "pip could not install $requirements"
else
  echo "no requirements.txt in $dir; nothing to install"
fi
echo "ready: $venv/bin/python"
