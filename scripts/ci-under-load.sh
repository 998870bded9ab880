#!/usr/bin/env bash
# The check to run before landing a change to the tests or their harness: CI's test command on a clean clone of
# HEAD, on two cores, with two CPU-bound processes pinned to the same two cores, run several times in a row. A test
# that leans on a wall-clock bound fails here long before it fails in CI.
#
#   bash scripts/ci-under-load.sh [runs] [cores]     (default: 3 runs on cores 0,1)
#
# Each run's time and outcome go to standard output; each run's whole output to <clone>/ci-run-<n>.log. The clone
# is kept (its path is printed) so that a failure's logs and build folders can be read.
set -euo pipefail
runs=${1:-3}
cores=${2:-0,1}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
clone=$(mktemp -d "${TMPDIR:-/tmp}/tovik-ci-under-load.XXXXXX")
git clone -q "$here" "$clone/tree"
echo "clone of $(git -C "$here" rev-parse --short HEAD) in $clone/tree"

busy=()
stop_busy() { [ "${#busy[@]}" -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for _ in 1 2; do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  busy+=($!)
done

failed=0
for ((n = 1; n <= runs; n++)); do
  # Each run starts from a clean clone, as CI does.
  rm -rf "$clone/tree/build-test" "$clone/tree/build-tsan"
  start=$(date +%s)
  if (cd "$clone/tree" && CCACHE_DISABLE=1 taskset -c "$cores" bash .ci/run >"$clone/ci-run-$n.log" 2>&1); then
    outcome=passed
  else
    outcome=FAILED
    failed=$((failed + 1))
  fi
  echo "run $n: $outcome in $(($(date +%s) - start)) s (log: $clone/ci-run-$n.log)"
done
[ "$failed" -eq 0 ]
