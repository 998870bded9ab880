#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test, then builds the ThreadSanitizer build and runs its integration tests. The benchmarks are built only
# when asked: TOVIK_BUILD_BENCH=ON bash scripts/test.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON \
  -DTOVIK_BUILD_BENCH="${TOVIK_BUILD_BENCH:-OFF}" >/dev/null
cmake --build "$here/build-test"
ctest --test-dir "$here/build-test" --output-on-failure -j "$(nproc)" "$@"
cmake -S "$here" -B "$here/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_TSAN=ON -DTOVIK_BUILD_BENCH=OFF \
  >/dev/null
# Only what the ThreadSanitizer run runs: the integration tests and the programs they start.
cmake --build "$here/build-tsan" --target tovik_integration_tests
ctest --test-dir "$here/build-tsan" --output-on-failure -j "$(nproc)"
