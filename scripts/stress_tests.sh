#!/usr/bin/env bash
# Runs the whole test suite RUNS times (default 10) on a loaded machine, to find the tests that pass on an idle
# machine and fail on a busy one (a first `make test` on a fresh machine, CI beside other work). Not part of
# `make test`.
#
# The load, for as long as the runs last: stress-ng CPU, memory and I/O workers (Debian's stress-ng, installed
# when missing), a Release build of the project compiled again and again without the compiler cache, in a
# folder of its own, and when asked for, a process holding many TCP sockets bound to 127.0.0.2-127.0.0.9 (as other
# programs and the suite's own hostile tests hold them): their ports come from the pool every wildcard bind and
# every free port the tests ask for come from too. The suite is built once, as `make test` builds it (Debug with the sanitizers, build-debug/),
# before the load starts; each run is then `ctest` over that build with a throwaway PostgreSQL.
#
# At the end it prints which tests failed and how often (ctest suites, and the GoogleTest cases and Python test
# methods inside them); each run's whole output stays in the log folder it names.
#
#   scripts/stress_tests.sh [RUNS]
# Settings: STRESS_CPU (CPU workers, default: the core count), STRESS_VM (memory workers, default 2, each taking
# STRESS_VM_BYTES, default 15%), STRESS_IO (I/O workers, default 2; 0 leaves a kind of worker out, and stress-ng
# with it when all three are 0), STRESS_BUILD=0 to leave the build out, STRESS_SOCKETS (sockets held, default 0: none;
# within the hard open-file limit), STRESS_TESTS (a ctest -R pattern: only those suites run), TAVREL_JOBS (the
# suite's own parallelism, as for `make test`).
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
cores=$(nproc 2>/dev/null || echo 2)
cpu=${STRESS_CPU:-$cores}
vm=${STRESS_VM:-2}
vm_bytes=${STRESS_VM_BYTES:-15%}
io=${STRESS_IO:-2}
build_load=${STRESS_BUILD:-1}
sockets=${STRESS_SOCKETS:-0}
only=()
[ -n "${STRESS_TESTS:-}" ] && only=(-R "$STRESS_TESTS")
jobs=$(bash scripts/jobs.sh)
logs=$(mktemp -d /tmp/tavrel-stress.XXXXXX)

bash scripts/setup.sh stress || exit 1
echo "stress: building the suite (build-debug)"
bash scripts/test.sh build >"$logs/build.log" 2>&1 || { tail -n 30 "$logs/build.log"; exit 1; }

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_load EXIT

echo "stress: load: $cpu CPU, $vm memory ($vm_bytes each), $io I/O workers$([ "$build_load" = 1 ] && echo ', a Release build in a loop')$([ "$sockets" -gt 0 ] && echo ", $sockets sockets held on 127.0.0.2-9")"
workers=()
[ "$cpu" -gt 0 ] && workers+=(--cpu "$cpu")
[ "$vm" -gt 0 ] && workers+=(--vm "$vm" --vm-bytes "$vm_bytes")
[ "$io" -gt 0 ] && workers+=(--io "$io")
if [ ${#workers[@]} -gt 0 ]; then
  setsid stress-ng "${workers[@]}" --timeout 6h >"$logs/stress-ng.log" 2>&1 &
  load_pids+=($!)
fi
if [ "$sockets" -gt 0 ]; then
  # Each socket bound, never connected: it holds its port at its address as long as it lives.
  setsid python3 - "$sockets" >"$logs/sockets.log" 2>&1 <<'PY' &
import resource, socket, sys, time
count = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
held = []
for n in range(count):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + n % 8}", 0))
    held.append(s)
print(f"holding {len(held)}", flush=True)
while True:
    time.sleep(3600)
PY
  load_pids+=($!)
  for _ in $(seq 1 600); do
    grep -q '^holding' "$logs/sockets.log" 2>/dev/null && break
    kill -0 "${load_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^holding' "$logs/sockets.log" || { echo "stress: the sockets could not be held:"; cat "$logs/sockets.log"; exit 1; }
  echo "stress: $(cat "$logs/sockets.log")"
fi
if [ "$build_load" = 1 ]; then
  setsid bash -c '
    while :; do
      rm -rf "$0"
      CCACHE_DISABLE=1 cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF >/dev/null 2>&1
      CCACHE_DISABLE=1 cmake --build "$0" -j "$1" --target tavrel >/dev/null 2>&1
    done' "$logs/release-build" "$cores" &
  load_pids+=($!)
fi

for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  bash scripts/with_postgres.sh ctest --test-dir build-debug --output-on-failure -j "$jobs" --timeout 900 "${only[@]}" \
    >"$logs/run-$i.log" 2>&1
  rc=$?
  echo "stress: run $i of $runs: $([ $rc -eq 0 ] && echo green || echo FAILED) in $(( $(date +%s) - start ))s"
done
stop_load
trap - EXIT

echo "stress: summary over $runs runs (logs in $logs)"
python3 - "$logs" "$runs" <<'PY'
import collections, pathlib, re, sys
logs, runs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
suites, cases = collections.Counter(), collections.Counter()
for i in range(1, runs + 1):
    text = (logs / f"run-{i}.log").read_text(errors="replace")
    seen_suites, seen_cases = set(), set()
    for m in re.finditer(r"^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)\)", text, re.M):
        seen_suites.add(m.group(1))
    for m in re.finditer(r"^\[  FAILED  \] ([\w/.]+)", text, re.M):
        seen_cases.add(m.group(1))
    for m in re.finditer(r"^(?:FAIL|ERROR): (\w+) \(([\w.]+)\)", text, re.M):
        seen_cases.add(f"{m.group(2)}.{m.group(1)}")
    suites.update(seen_suites)
    cases.update(seen_cases)
if not suites:
    print(f"  every run green ({runs} of {runs})")
for name, n in suites.most_common():
    print(f"  suite {name}: failed in {n} of {runs} runs")
for name, n in cases.most_common():
    print(f"    {name}: {n} of {runs}")
sys.exit(1 if suites else 0)
PY
