#!/usr/bin/env bash
# Runs every end-to-end suite RUNS times (default 5), each time with the tests of each class in another shuffled
# order (seeds 1..RUNS), to find a test that passes only because of the test run before it: one that leaves a turn
# running or a file behind for the next, or one that asks for a state only the usual order gives. Not part of
# `make test`; stress_tests.sh finds what fails under load, this finds what the usual order hides, which often
# shows on a quiet machine.
#
# The suite is built once, as `make test` builds it. Each run starts a throwaway PostgreSQL and runs the suites
# side by side, as many at once as `make test` runs (scripts/jobs.sh, TAVREL_JOBS); the two that stop and restart
# that server run alone after the others. At the end it prints each failure with its seed and order;
# `python3 tests/e2e/shuffled.py MODULE SEED` (from tests/e2e, with the settings below) runs it again.
#
#   scripts/shuffled_tests.sh [RUNS]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "shuffled: RUNS must be a whole number from 1, not '$runs'" >&2; exit 2; }
build=build-debug
logs=$(mktemp -d /tmp/tavrel-shuffled.XXXXXX)

echo "shuffled: building the suite ($build)"
bash scripts/test.sh build >"$logs/build.log" 2>&1 || { tail -n 30 "$logs/build.log"; exit 1; }

export TAVREL_BINARY=$PWD/$build/tavrel ASAN_OPTIONS=detect_leaks=0 E2E_WATCHDOG_S=840
export TAVREL_S3RVER=$PWD/$build/s3rver/node_modules/.bin/s3rver
export SHUFFLED_LOGS=$logs SHUFFLED_JOBS=$(bash scripts/jobs.sh)
suites=$(cd tests/e2e && ls test_*.py | wc -l)

# One seed: the suites side by side, then the serial ones alone. Each suite leaves <suite>.log, renamed
# FAIL-<suite>.log with its exit status at the end when it failed.
run_seed() {
  local seed=$1 dir=$SHUFFLED_LOGS/seed-$1 module
  mkdir -p "$dir"
  one() {
    timeout 900 python3 -u shuffled.py "$1" "$seed" >"$dir/$1.log" 2>&1
    local rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "exit status $rc" >>"$dir/$1.log"
      mv "$dir/$1.log" "$dir/FAIL-$1.log"
    fi
  }
  for f in test_*.py; do
    module=${f%.py}
    case $module in test_postgres|test_store_outage) continue ;; esac
    while [ "$(jobs -rp | wc -l)" -ge "$SHUFFLED_JOBS" ]; do wait -n; done
    one "$module" &
  done
  wait
  for module in test_postgres test_store_outage; do one "$module"; done
}
export -f run_seed

broken=0
for seed in $(seq 1 "$runs"); do
  echo "shuffled: seed $seed"
  (cd tests/e2e && bash ../../scripts/with_postgres.sh bash -c "run_seed $seed") >"$logs/seed-$seed.out" 2>&1
  status=$?
  ran=$(ls "$logs/seed-$seed" 2>/dev/null | wc -l)
  if [ "$status" -ne 0 ] || [ "$ran" -ne "$suites" ]; then
    broken=$((broken + 1))
    echo "shuffled: seed $seed did not run every suite (exit status $status, $ran of $suites logs):"
    tail -n 20 "$logs/seed-$seed.out"
  fi
done

failed=0
for log in "$logs"/seed-*/FAIL-*.log; do
  [ -e "$log" ] || continue
  failed=$((failed + 1))
  echo "== $log"
  head -n 1 "$log"
  grep -E '^(FAIL|ERROR):|^exit status' "$log"
done
if [ "$failed" -eq 0 ] && [ "$broken" -eq 0 ]; then
  echo "shuffled: every suite passed in every order ($runs seeds); logs in $logs"
else
  echo "shuffled: $failed failed runs of a suite, $broken seeds that did not run every suite; logs in $logs"
  exit 1
fi
