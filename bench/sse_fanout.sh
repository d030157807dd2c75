#!/usr/bin/env bash
# Fan-out of one streamed answer to many GET /api/events clients, on loopback.
#
# Builds the Release hub (build-release) and the client bench/tools/sse_fanout.cpp (build-bench), starts the hub
# on a free port with a temporary data folder and the `claude` engine, with the fake program tests/fakes/claude
# first on PATH, then runs the client: it opens the streams, waits until each has its first "reset" event,
# sends "fake:clock" as a new thread's first message and follows the answer to its message_ended. The fake
# writes FAKE_CLAUDE_CLOCK_PIECES pieces, one every FAKE_CLAUDE_CLOCK_MS, each the wall-clock time in
# nanoseconds at the moment it is written; the client records now - stamp for every stamp it receives.
#
# Printed per run: deliveries per second (events received by all clients over the time from the POST to the
# last client's message_ended), the delay percentiles (fake write -> client parse: an upper bound of the hub's
# publish -> client delay), lag resets (events the hub dropped for a stream that fell behind), and the hub's
# VmRSS idle, with every stream open, after the answer and after the streams closed.
#
# Usage: bash bench/sse_fanout.sh [clients] [runs]          (defaults 1000 and 3; every run uses a fresh hub)
#   env: FAKE_CLAUDE_CLOCK_PIECES (200) FAKE_CLAUDE_CLOCK_MS (5) CLIENT_THREADS (2) TIMEOUT (60, seconds per run)
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-1000}
runs=${2:-3}
export FAKE_CLAUDE_CLOCK_PIECES=${FAKE_CLAUDE_CLOCK_PIECES:-200}
export FAKE_CLAUDE_CLOCK_MS=${FAKE_CLAUDE_CLOCK_MS:-5}
client_threads=${CLIENT_THREADS:-2}
timeout_s=${TIMEOUT:-60}

make build >/dev/null
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tavrel-ccache}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF -DTAVREL_BENCH=ON >/dev/null
cmake --build build-bench --target sse_fanout >/dev/null
binary=$PWD/build-release/tavrel
client=$PWD/build-bench/bench/sse_fanout

work=$(mktemp -d)
hub=
cleanup() {
  [ -n "$hub" ] && { kill -INT "$hub" 2>/dev/null; wait "$hub" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin"
ln -s "$PWD/tests/fakes/claude" "$work/bin/claude"

# The hub raises its own open-file soft limit to the hard limit; say what that is.
echo "hub $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) loop threads; open-file limit $(ulimit -Hn) (hard);" \
  "$clients clients on $client_threads client threads; answer: $FAKE_CLAUDE_CLOCK_PIECES pieces every ${FAKE_CLAUDE_CLOCK_MS} ms"
for run in $(seq "$runs"); do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  data="$work/data-$run"
  mkdir -p "$data" "$data/work"
  PATH="$work/bin:$PATH" TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$data" TAVREL_WORK_DIR="$data/work" \
    TAVREL_ENGINE=claude TAVREL_LOG=warn NO_COLOR=1 "$binary" >"$work/hub-$run.log" 2>&1 &
  hub=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
  sleep 0.5  # let start-up work settle before the idle memory is read
  echo "== run $run (loadavg $(cut -d' ' -f1-3 /proc/loadavg))"
  status=0
  "$client" --port "$port" --clients "$clients" --threads "$client_threads" --timeout "$timeout_s" --pid "$hub" || status=$?
  kill -INT "$hub" 2>/dev/null
  wait "$hub" 2>/dev/null || true
  hub=
  if [ "$status" -ne 0 ]; then
    echo "run $run did not complete (status $status); hub log:"
    tail -20 "$work/hub-$run.log"
  fi
done
