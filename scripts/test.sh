#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test, then runs the integration tests again in the ThreadSanitizer build. The benchmarks are built only
# when asked: TOVIK_BUILD_BENCH=ON bash scripts/test.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON \
  -DTOVIK_BUILD_BENCH="${TOVIK_BUILD_BENCH:-OFF}" >/dev/null
cmake --build "$here/build-test"
cmake -S "$here" -B "$here/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_TSAN=ON -DTOVIK_BUILD_BENCH=OFF \
  >/dev/null

# The ThreadSanitizer build (only what its run runs: the integration tests and the programs they start) compiles
# while the first suite runs, at the lowest priority: the suite spends much of its time waiting on the programs it
# starts (windows painted, children answering), and the compiler takes that time without taking it from the tests.
tsan_log="$here/build-tsan/build.log"
setsid nice -n 19 cmake --build "$here/build-tsan" --target tovik_integration_tests >"$tsan_log" 2>&1 &
tsan_build=$!
# Stopped with its compilers when this script ends early.
trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
status=0
ctest --test-dir "$here/build-test" --output-on-failure -j "$(nproc)" "$@" || status=$?
if ! wait "$tsan_build"; then
  cat "$tsan_log" >&2
  echo "test.sh: the ThreadSanitizer build failed (its output is above and in $tsan_log)" >&2
  exit 1
fi
trap - EXIT
[ "$status" -eq 0 ] || exit "$status"
ctest --test-dir "$here/build-tsan" --output-on-failure -j "$(nproc)"
