#!/usr/bin/env bash
# Installs what is missing, builds the application (the RelWithDebInfo build in build/) and makes both installers
# into build/installers/: the Debian package and the per-user self-extracting installer. Extra arguments go to
# CMake, for example -DTOVIK_PACKAGE_AGENT_CORE_DIR=/path/to/vantor-core to ship an agent core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIK_BUILD_TESTS=OFF \
  -DTOVIK_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$here/build" --target package-installers
