#!/usr/bin/env bash
# The answer path next to a minimal Node relay (bench/tools/node_relay.js), in one run.
#
# Both servers run the same fake `claude` program (tests/fakes/claude, "fake:clock", first on PATH) and pass its
# pieces on with the same 50 ms piece window. Rows:
#   - CPU per engine piece with no stream open: FAKE_CLAUDE_CLOCK_PIECES (20,000) pieces, one every
#     FAKE_CLAUDE_CLOCK_MS (1) ms; the server's own CPU time (user + system, from /proc) from the POST to the end of
#     the answer, over the number of pieces;
#   - the same with 100 streams open (the client bench/tools/sse_fanout.cpp follows the answer);
#   - 3, 100 and 1,000 streams on a short answer (FANOUT_PIECES, 200, every 5 ms): server CPU per event per
#     stream, and the p50 / p99 of the newest piece of each message_delta (fake write -> client parse);
#   - a fake that writes FAST_PIECES (20,000) pieces as fast as it can, 3 streams: the newest piece's p99 and max.
# The hub is the Release build, the `claude` engine, the SQLite store and TAVREL_LOG=warn. The load average
# is printed first: run it on an otherwise idle machine.
#
# Usage: bash bench/answer_path.sh
#   env: FAKE_CLAUDE_CLOCK_PIECES (20000) FAKE_CLAUDE_CLOCK_MS (1) FANOUT_PIECES (200) FAST_PIECES (20000)
#        CLIENT_THREADS (6: at 1,000 streams fewer client threads, not the server, set the slowest streams' delay)
#        POLL_S (1: how often the end of the no-stream answer is looked for)
#        TIMEOUT (120, seconds per client run); HUB_BINARY and CLIENT_BINARY: ready builds (nothing is built)
set -euo pipefail
cd "$(dirname "$0")/.."
long_pieces=${FAKE_CLAUDE_CLOCK_PIECES:-20000}
long_ms=${FAKE_CLAUDE_CLOCK_MS:-1}
fan_pieces=${FANOUT_PIECES:-200}
fast_pieces=${FAST_PIECES:-20000}
client_threads=${CLIENT_THREADS:-6}
poll_s=${POLL_S:-1}
timeout_s=${TIMEOUT:-120}

if ! command -v node >/dev/null; then
  echo "installing nodejs (Debian)"
  flock /tmp/tavrel-apt.lock apt-get install -y nodejs >/dev/null
fi

# HUB_BINARY and CLIENT_BINARY name ready builds instead (a quick look at the shape on another build).
if [ -z "${HUB_BINARY:-}" ] || [ -z "${CLIENT_BINARY:-}" ]; then
  make build >/dev/null
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tavrel-ccache}
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF -DTAVREL_BENCH=ON >/dev/null
  cmake --build build-bench --target sse_fanout >/dev/null
fi
binary=${HUB_BINARY:-$PWD/build-release/tavrel}
client=${CLIENT_BINARY:-$PWD/build-bench/bench/sse_fanout}
relay=$PWD/bench/tools/node_relay.js

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && { kill -INT "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin"
ln -s "$PWD/tests/fakes/claude" "$work/bin/claude"
tck=$(getconf CLK_TCK)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# CPU seconds (user + system) of one process, children not counted.
cpu_s() { awk -v t="$tck" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "/proc/$1/stat"; }

# start_server KIND PORT: the hub or the relay in the background; sets $server.
start_server() {
  local kind=$1 port=$2 data="$work/data-$2"
  mkdir -p "$data/work"
  if [ "$kind" = hub ]; then
    PATH="$work/bin:$PATH" TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$data" TAVREL_WORK_DIR="$data/work" \
      TAVREL_ENGINE=claude TAVREL_TITLE_MODEL=off TAVREL_LOG=warn NO_COLOR=1 "$binary" >"$work/$kind-$port.log" 2>&1 &
  else
    PATH="$work/bin:$PATH" node "$relay" "$port" >"$work/$kind-$port.log" 2>&1 &
  fi
  server=$!
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
  sleep 0.3
}
stop_server() {
  kill -INT "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}

# answer_done KIND PORT: true once the answer has ended. The hub is asked for its thread list (its one thread leaves
# "running" when the answer ends), not for the messages: their answer grows to hundreds of kilobytes, and reading it
# would be counted as the answer's cost, while the relay answers with one byte. Each look is a new connection and a
# request, counted in the server's CPU as well; nothing heavier than curl and the shell runs beside the server while
# it works (an interpreter started for each look took enough of the machine to raise the server's CPU per piece).
# Looking once a second keeps the looks' own cost below 1 µs per piece for both servers.
answer_done() {
  local body
  if [ "$1" = hub ]; then
    body=$(curl -sf "http://127.0.0.1:$2/api/threads") || return 1
    [[ "$body" == *'"threads":[{'* && "$body" != *'"state":"running"'* ]]
  else
    [ "$(curl -sf "http://127.0.0.1:$2/relay/idle")" = 1 ]
  fi
}

# no_stream KIND: CPU µs per piece of a long answer with no stream open.
no_stream() {
  local kind=$1 port; port=$(free_port)
  FAKE_CLAUDE_CLOCK_PIECES=$long_pieces FAKE_CLAUDE_CLOCK_MS=$long_ms start_server "$kind" "$port"
  local before; before=$(cpu_s "$server")
  curl -sf -H 'content-type: application/json' -d '{"text":"fake:clock"}' "http://127.0.0.1:$port/api/threads" >/dev/null
  until answer_done "$kind" "$port"; do sleep "$poll_s"; done
  local after; after=$(cpu_s "$server")
  stop_server
  awk -v a="$after" -v b="$before" -v n="$long_pieces" 'BEGIN { printf "%.1f", (a - b) * 1e6 / n }'
}

# with_streams KIND CLIENTS PIECES MS: "cpu_s p50_ms p99_ms events max_ms" of one answer followed by CLIENTS streams.
with_streams() {
  local kind=$1 clients=$2 pieces=$3 ms=$4 port; port=$(free_port)
  FAKE_CLAUDE_CLOCK_PIECES=$pieces FAKE_CLAUDE_CLOCK_MS=$ms start_server "$kind" "$port"
  local before; before=$(cpu_s "$server")
  local out
  out=$("$client" --port "$port" --clients "$clients" --threads "$client_threads" --timeout "$timeout_s" 2>&1) || {
    echo "client failed on $kind with $clients streams:" >&2; echo "$out" | tail -5 >&2; }
  local after; after=$(cpu_s "$server")
  stop_server
  local newest events most
  newest=$(echo "$out" | grep 'delay of the newest piece' | sed -E 's/.*p50 ([0-9.]+) .*p99 ([0-9.]+) .*/\1 \2/')
  most=$(echo "$out" | grep 'delay of the newest piece' | sed -E 's/.* max ([0-9.]+) .*/\1/')
  events=$(echo "$out" | sed -nE 's/^received: ([0-9]+) events.*/\1/p')
  echo "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a - b }') ${newest:-- -} ${events:-0} ${most:--}"
}

ratio() { awk -v h="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", h / n; else print "-" }'; }

echo "answer path: hub $(git rev-parse --short HEAD 2>/dev/null || echo '?') vs Node $(node --version); $(nproc) cores;" \
  "loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %12s %12s %10s\n' "row" "hub" "node" "hub/node"

hub_np=$(no_stream hub); node_np=$(no_stream node)
printf '%-44s %12s %12s %10s\n' "CPU per piece, $long_pieces pieces, no stream (µs)" "$hub_np" "$node_np" "$(ratio "$hub_np" "$node_np")"

read -r hub_cpu _ _ _ _ <<<"$(with_streams hub 100 "$long_pieces" "$long_ms")"
read -r node_cpu _ _ _ _ <<<"$(with_streams node 100 "$long_pieces" "$long_ms")"
printf '%-44s %12s %12s %10s\n' "CPU, $long_pieces pieces, 100 streams (s)" "$hub_cpu" "$node_cpu" "$(ratio "$hub_cpu" "$node_cpu")"

for clients in 3 100 1000; do
  read -r hc hp50 hp99 hev _ <<<"$(with_streams hub "$clients" "$fan_pieces" 5)"
  read -r nc np50 np99 nev _ <<<"$(with_streams node "$clients" "$fan_pieces" 5)"
  hper=$(awk -v c="$hc" -v e="$hev" 'BEGIN { if (e > 0) printf "%.1f", c * 1e6 / e; else print "-" }')
  nper=$(awk -v c="$nc" -v e="$nev" 'BEGIN { if (e > 0) printf "%.1f", c * 1e6 / e; else print "-" }')
  printf '%-44s %12s %12s %10s\n' "$clients streams: CPU per event per stream (µs)" "$hper" "$nper" "$(ratio "$hper" "$nper")"
  printf '%-44s %12s %12s %10s\n' "$clients streams: newest piece p50 (ms)" "$hp50" "$np50" "$(ratio "$hp50" "$np50")"
  printf '%-44s %12s %12s %10s\n' "$clients streams: newest piece p99 (ms)" "$hp99" "$np99" "$(ratio "$hp99" "$np99")"
done

# A program that writes its pieces as fast as it can (no pause between them): how far behind the newest piece falls.
read -r _ hp50 hp99 _ hmax <<<"$(with_streams hub 3 "$fast_pieces" 0)"
read -r _ np50 np99 _ nmax <<<"$(with_streams node 3 "$fast_pieces" 0)"
printf '%-44s %12s %12s %10s\n' "fast writer, $fast_pieces pieces: newest p99 (ms)" "$hp99" "$np99" "$(ratio "$hp99" "$np99")"
printf '%-44s %12s %12s %10s\n' "fast writer, $fast_pieces pieces: newest max (ms)" "$hmax" "$nmax" "$(ratio "$hmax" "$nmax")"
