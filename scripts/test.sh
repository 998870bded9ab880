#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test. The benchmarks are built only when asked: TOVIK_BUILD_BENCH=ON bash scripts/test.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON \
  -DTOVIK_BUILD_BENCH="${TOVIK_BUILD_BENCH:-OFF}" >/dev/null
cmake --build "$here/build-test"
cd "$here/build-test"
ctest --output-on-failure -j "$(nproc)" "$@"
