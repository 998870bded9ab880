#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it (under Xvfb when there is no display).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIK_BUILD_TESTS=OFF \
  -DTOVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$here/build/Tovik" "$@"
fi
exec "$here/build/Tovik" "$@"
